// The names the system gives principals and users' entries, a principal's
// fresh keys in a keytab, changes to every principal of the realm at once,
// and the guards of administrative work against a host that is not
// configured or a domain that runs in compatibility mode. Stateless.
#pragma once

#include <string>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "NUVStringList.h"

namespace NUV {

// "host/" and `host`, unchecked.
std::string HostPrincipal(const std::string& host);
// `service`/`host`@`realm`; an empty host is this host, an empty realm the
// realm of this domain.
std::string SvcPrincipal(INUVCore& core, const std::string& service, const std::string& host,
                         const std::string& realm);
// `name` as it stands in this domain, `name`@REALM for another `domain`.
std::string CannonicalizePrincipalName(INUVCore& core, const std::string& name,
                                       const std::string& domain);

// The entry of `user` below the base DN `base`, the user written as an RDN
// value; either empty throws ENUVCheckError. Groups of principals name their
// members so, users and services alike.
std::string UserToDN(const std::string& user, const std::string& base);
// The value of the first relative name of `dn`: a user's entry gives the
// user.
std::string DNToUser(const std::string& dn);
// Creates `principal` (its name) with a random key, no policy and the mark
// of a service principal. A failure to mark it leaves it created; `made`,
// when given, tells whether it was.
void AddServicePrincipal(INUVKadm5Connection& kadm, const CNUVKrbPrincipalPtr& principal,
                         bool* made = nullptr);
// Deletes the principal of an object: the record held, or else the one read
// now under `name`; a principal that is not there is no error. The record
// is emptied.
void DeletePrincipal(INUVKadm5Connection& kadm, CNUVKrbPrincipalPtr& record,
                     const std::string& name);
// Whether `name` holds a slash, as names of services and administrators do.
bool is_slashed(const std::string& name);
// Drops from `principals`, in place and keeping the order of the rest, every
// name that is_slashed.
void FilterUserPrincipals(INUVCore& core, nuv_string_list& principals);

// Gives `principal` fresh random keys and writes them into `keytab`, in
// place of the keys it held there. A missing principal is created with a
// random key and marked as a service when `create` is set; otherwise it only
// loses its entries. Nothing is removed before the principal has been read
// (and created), so a session that cannot do that leaves the keytab as it
// was. New keys never go into a keytab that others may use: such a keytab
// loses the permissions of others first. Errors of the session pass on.
void UpdatePrincipalInKeytab(INUVKadm5ConnectionPtr kadm, const std::string& keytab,
                             const std::string& principal, bool create);
// Takes the keys of `host`'s principals in this domain's realm (any
// service, "service/host@REALM") out of `keytab`, written whole, without a
// Kerberos session; keys of other hosts and realms stay, and a keytab left
// without any entry is removed. False when it held none of them (or there
// is no keytab). A keytab that cannot be read throws ENUVError and stays.
bool RemoveHostKeys(INUVCore& core, const std::string& keytab, const std::string& host);
// Allows or forbids every ticket of every principal, the system's own
// included. Stops at the first principal that fails; the ones before it keep
// their change.
void SetAllowTix(INUVKadm5ConnectionPtr& kadm, bool allow);
// Gives every principal the ticket lifetimes of the settings
// "TICKET_MAX_LIFE" and "TICKET_MAX_RENEWABLE_LIFE". A setting that its
// validator refuses is logged and its lifetime left as each principal has
// it. Stops at the first principal that fails.
void UpdateLifetimes(INUVCore& core, INUVKadm5ConnectionPtr& kadm);

// Throws ENUVError unless the host is configured and the realm of its
// Kerberos configuration is that of its domain. Logs nobody in, so the
// administrator's login stays as it is.
void CheckConfigured(INUVCore& core);
// Throws ENUVError when the domain's version, compared as text, is below
// `version`.
void CheckCompatibility(INUVCore& core, const std::string& version);

// A lifetime in seconds as days, hours, minutes and seconds ("1d1h",
// "1m30s"), the parts that are zero left out; 0 is "0".
std::string LifetimeToStr(unsigned int seconds);

} // namespace NUV
