// Keytabs are changed as a whole or not at all: the kadmin module works on a
// private copy beside the keytab, which is renamed over it once complete, so
// a kill at any moment leaves the old or the new keytab, and nothing planted
// at the path is written through. Not part of the library's interface.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace NUV {

// Runs `change` with the name of a copy of `keytab` that holds its entries
// (none when there is no keytab yet) and, when it returns true, puts the copy
// in the keytab's place with the old permission bits less the others' (0600
// for a new keytab). A non-empty `daemonAccount` marks the daemon's own
// keytab, whose directory that account may write: anything but a regular
// file at its path is refused, and the copy goes to that account and the
// group of the same name. Any other keytab may be reached through a link
// (the file it leads to is replaced, the link stays) and keeps its owner.
// Errors are exceptions; the keytab then stays as it was.
void ChangeKeytab(const std::string& keytab, const std::string& daemonAccount,
                  const std::function<bool(const std::string& copy)>& change);

// Picks entries of a keytab by their principal: the name's components and
// its realm.
using NUVKeytabEntryFilter =
    std::function<bool(const std::vector<std::string>& components, const std::string& realm)>;

// Takes every entry that `drop` picks out of `keytab`, changed as
// ChangeKeytab changes it, and only when an entry is taken. The entries are
// read from the file as the Kerberos library writes it (version 0x502), so
// no Kerberos session is needed. Returns the number of entries left, or -1
// when nothing was taken (no keytab included). A keytab that cannot be read
// as one throws ENUVError and stays as it was.
int RemoveKeytabEntries(const std::string& keytab, const std::string& daemonAccount,
                        const NUVKeytabEntryFilter& drop);

} // namespace NUV
