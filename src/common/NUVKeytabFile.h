// Keytabs are changed as a whole or not at all: the kadmin module works on a
// private copy beside the keytab, which is renamed over it once complete, so
// a kill at any moment leaves the old or the new keytab, and nothing planted
// at the path is written through. Outside the library only the kadmin
// module uses it, to name in its messages the keytab rather than the copy.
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
// The keytab's name may carry the type "FILE:" or "WRFILE:" (the kadmin
// module takes both); any other type is refused, as no file can be replaced.
void ChangeKeytab(const std::string& keytab, const std::string& daemonAccount,
                  const std::function<bool(const std::string& copy)>& change);

// The file of a keytab name: the name less "FILE:" or "WRFILE:". A name of
// another type (one with a ":" that does not begin with "/") is refused.
std::string KeytabFilePath(const std::string& keytab);

// The keytab that the copy `name` stands for while ChangeKeytab runs its
// change, for messages (the kadmin module's among them); otherwise `name`.
std::string KeytabShownName(const std::string& name);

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
