// Operations of the connection whose units are still to come: each throws
// until its unit's file takes it over, so the interface is complete now and
// its slots never move.
#include "NUVLdapConnection.h"

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

// The throw carries NUV_SITE, so the error reports the stub's own file, function and line rather
// than this macro. Because it always throws, the stubs that return a value, IsLdapSchemaRegistered
// and GetLdapProvider, never reach the end of their bodies without a return.
#define NUV_PENDING() throw ENUVInternalError(_("not available yet"), "", NUV_SITE)

namespace NUV {

// --- The directory server's configuration -----------------------------------

void CNUVLdapConnection::AdjustGecosType() { NUV_PENDING(); }
// Each configuration stub throws before it reads its arguments, so the lists and maps a caller
// passes to be filled come back exactly as they went in.
void CNUVLdapConnection::EnumerateIndexes(std::list<std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::AddDBIndex(const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::DeleteDBIndex(const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateDBAccessRules(std::list<std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::AddDBAccessRule(int, const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::DeleteDBAccessRule(int) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateLdapSchemas(std::list<std::string>&) { NUV_PENDING(); }
bool CNUVLdapConnection::IsLdapSchemaRegistered(const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateModules(std::list<std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateDatabases(std::map<std::string, std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateDBUniqueness(std::list<std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::AddDBUniqueness(const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::DeleteDBUniqueness(const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateDBLimits(std::map<std::string, std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::AddDBLimit(const std::string&, const std::string&) { NUV_PENDING(); }
void CNUVLdapConnection::DeleteDBLimit(const std::string&) { NUV_PENDING(); }

// --- Replication and chained providers --------------------------------------

void CNUVLdapConnection::EnumerateServerIds(std::map<std::string, std::string>&) { NUV_PENDING(); }
// The replication stubs work alike: no request reaches the server and no argument is read. The
// boolean flag and the map are left as they were.
void CNUVLdapConnection::AddServerId(std::map<std::string, std::string>&, bool) { NUV_PENDING(); }
void CNUVLdapConnection::EnumerateSyncRepls(std::list<std::string>&) { NUV_PENDING(); }
void CNUVLdapConnection::AddSyncRepl(std::string, std::string) { NUV_PENDING(); }

// This overload of AddSyncRepl takes its names by reference, plus a map and a flag. It throws the
// same error as the overload above it.
void CNUVLdapConnection::AddSyncRepl(const std::string&, const std::string&,
                                     std::map<std::string, std::string>&, bool)
{
    NUV_PENDING();
}

void CNUVLdapConnection::AddSyncReplConfigDB(std::map<std::string, std::string>&, bool)
{
    NUV_PENDING();
}

void CNUVLdapConnection::AddSyncReplDomainDB(std::map<std::string, std::string>&, bool)
{
    NUV_PENDING();
}

void CNUVLdapConnection::DeleteSyncRepl(std::string, std::string) { NUV_PENDING(); }
// Deleting by count and name throws before any entry is touched, so a failure here never leaves
// the replication setup half removed.
void CNUVLdapConnection::DeleteSyncRepls(unsigned, std::string) { NUV_PENDING(); }

void CNUVLdapConnection::EnumerateLdapProviders(std::map<std::string, std::string>&)
{
    NUV_PENDING();
}

void CNUVLdapConnection::AddLdapProvider(const std::string&, std::string, const std::string&)
{
    NUV_PENDING();
}

// The throw comes first, so a caller never receives an empty pointer from this stub, only the
// exception.
std::shared_ptr<INUVLdapEntity> CNUVLdapConnection::GetLdapProvider(const std::string&)
{
    NUV_PENDING();
}

void CNUVLdapConnection::UpdateLdapProvider(const std::string&, std::string) { NUV_PENDING(); }
void CNUVLdapConnection::DeleteLdapProvider(const std::string&) { NUV_PENDING(); }

} // namespace NUV
