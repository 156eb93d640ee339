// Operations of the connection whose units are still to come: each throws
// until its unit's file takes it over, so the interface is complete now and
// its slots never move.
#include "NUVLdapConnection.h"

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

#define NUV_PENDING() throw ENUVInternalError(_("not available yet"), "", NUV_SITE)

namespace NUV {

// --- Searches and entries ---------------------------------------------------

std::shared_ptr<INUVLdapEntity> CNUVLdapConnection::AllocEntity() { NUV_PENDING(); }

std::shared_ptr<INUVLdapQuery> CNUVLdapConnection::Search(const std::string&, const std::string&,
                                                          std::list<std::string>&, alSCOPE)
{
    NUV_PENDING();
}

// --- Changes of entries and attributes --------------------------------------

void CNUVLdapConnection::DeleteAttr(const std::string&, const std::string&) { NUV_PENDING(); }

void CNUVLdapConnection::SetAttrValue(const std::string&, const std::string&, const std::string&,
                                      alOPERATION)
{
    NUV_PENDING();
}

void CNUVLdapConnection::SetAttrValues(const std::string&, const std::string&,
                                       std::list<std::string>&, alOPERATION)
{
    NUV_PENDING();
}

void CNUVLdapConnection::UpdateDN(const std::string&, std::multimap<std::string, std::string>&)
{
    NUV_PENDING();
}

void CNUVLdapConnection::UpdateDN(const std::string&,
                                  std::vector<std::pair<std::string, std::list<std::string>>>&)
{
    NUV_PENDING();
}

void CNUVLdapConnection::DeleteDN(const std::string&) { NUV_PENDING(); }

void CNUVLdapConnection::AddDN(const std::string&, std::multimap<std::string, std::string>&)
{
    NUV_PENDING();
}

void CNUVLdapConnection::RenameDN(const std::string&, const std::string&) { NUV_PENDING(); }

void CNUVLdapConnection::SetAttrBinaryValue(const std::string&, const std::string&, const char*,
                                            unsigned long, alOPERATION)
{
    NUV_PENDING();
}

char* CNUVLdapConnection::GetAttrBinaryValue(const std::string&, const std::string&,
                                             unsigned long&)
{
    NUV_PENDING();
}

void CNUVLdapConnection::EnsureOU(const std::string&) { NUV_PENDING(); }

} // namespace NUV
