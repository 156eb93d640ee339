// The core's check that this host's name resolution suits a domain member.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "NUVCore.h"
#include "NUVFd.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Every refusal is an ENUVError whose text starts with the common heading, followed by the
// specific reason.
[[noreturn]] void Refuse(const std::string& reason)
{
    throw ENUVError(NUV_FMT(_("Incorrect setup of name resolution system.\n%s"), reason.c_str()),
                    "");
}

// What the name-service switch knows of a host name (IPv4, as the daemon and
// its clients speak it). getaddrinfo, unlike gethostbyname, keeps no shared
// static result that the daemon's threads could overwrite.
struct CHostEntry {
    bool found = false;
    std::string officialName;
    bool hasIPv4Address = false;
    std::string firstAddress;
};

CHostEntry LookUp(const std::string& name)
{
    // The default entry has found false, and every other field stays empty when getaddrinfo fails
    // or returns no result.
    CHostEntry entry;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // AI_CANONNAME asks for the canonical name, which only the first addrinfo carries. That is why
    // only result->ai_family and its address are read.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
        return entry;
    entry.found = true;
    if (result->ai_canonname)
        entry.officialName = result->ai_canonname;
    if (result->ai_family == AF_INET && result->ai_addr) {
        char text[INET_ADDRSTRLEN] = "";
        const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
            entry.hasIPv4Address = true;
            entry.firstAddress = text;
        }
    }
    // Both strings are copied into the entry before the list is freed, so nothing in the result
    // points into freed memory.
    freeaddrinfo(result);
    return entry;
}

// Checks a host name (this host's or a service name) and returns its first
// address in dotted form.
std::string HostAddress(const std::string& name)
{
    const CHostEntry entry = LookUp(name);
    if (!entry.found)
        Refuse(NUV_FMT(_("Failed to get network addresses for host '%s'."), name.c_str()));
    if (entry.officialName.empty())
        Refuse(NUV_FMT(_("Unable to resolve host name '%s'."), name.c_str()));
    if (!entry.hasIPv4Address)
        Refuse(NUV_FMT(_("Unable to obtain IP address for host '%s'."), name.c_str()));
    return entry.firstAddress;
}

[[noreturn]] void RefuseInterfaces(int savedErrno)
{
    // Logging or formatting between the failed call and here can change errno, so its saved value
    // is restored for %m.
    errno = savedErrno; // "%m" must show the error of the failed call
    Refuse(NUV_FMT(_("Failed to obtain network interfaces info:%m")));
}

// True when one of the host's IPv4 interfaces carries `address`, up or not.
bool InterfaceCarries(const std::string& address)
{
    // CFd owns the socket descriptor and closes it on every return and throw path.
    CFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        RefuseInterfaces(errno);
    std::vector<char> buffer(20480);
    ifconf list{};
    // On return SIOCGIFCONF sets ifc_len to the bytes it filled. Interfaces that do not fit in the
    // 20480 bytes are not listed.
    list.ifc_len = static_cast<int>(buffer.size());
    list.ifc_buf = buffer.data();
    if (ioctl(sock.get(), SIOCGIFCONF, &list) != 0)
        RefuseInterfaces(errno);
    // The entry count is the filled length over the record size. For example, 120 bytes with a
    // 40-byte ifreq gives 3 entries.
    const size_t count = static_cast<size_t>(list.ifc_len) / sizeof(ifreq);
    for (size_t i = 0; i < count; ++i) {
        ifreq entry;
        // Each record is copied out of the char buffer rather than cast in place, so no ifreq is
        // read through a misaligned pointer.
        std::memcpy(&entry, buffer.data() + i * sizeof(ifreq), sizeof entry);
        if (entry.ifr_addr.sa_family != AF_INET)
            continue;
        sockaddr_in inet;
        std::memcpy(&inet, &entry.ifr_addr, sizeof inet);
        ifreq flags = entry;
        if (ioctl(sock.get(), SIOCGIFFLAGS, &flags) != 0)
            RefuseInterfaces(errno);
        char text[INET_ADDRSTRLEN] = "";
        // The dotted text of each interface is compared with the resolved text, so both sides use
        // the same inet_ntop form.
        if (inet_ntop(AF_INET, &inet.sin_addr, text, sizeof text) && address == text)
            return true;
    }
    return false;
}

} // namespace

void CNUVCore::CheckNameResolution()
{
    if (m_nameResolutionPassed)
        return;
    RequireSettings();

    const std::string server = serverName();
    // The server only has to resolve and have a canonical name. Unlike this host, it needs no IPv4
    // address.
    const CHostEntry serverEntry = LookUp(server);
    if (!serverEntry.found)
        Refuse(NUV_FMT(_("Failed to get network addresses for server '%s'."), server.c_str()));
    if (serverEntry.officialName.empty())
        Refuse(NUV_FMT(_("Unable to resolve server name '%s'."), server.c_str()));

    const std::string host = hostName();
    // The match is case-sensitive and anywhere in the name, so "mylocalhost01" is refused while
    // "LOCALHOST" is not.
    if (host.find("localhost") != std::string::npos)
        Refuse(NUV_FMT(_("The name of this host '%s' contains 'localhost'."), host.c_str()));
    const std::string address = HostAddress(host);
    // Any 127.x address is refused, for example a host name that maps to 127.0.1.1.
    if (address.compare(0, 4, "127.") == 0)
        Refuse(NUV_FMT(_("Resolved IP address for host '%s' is a loopback address."), host.c_str()));

    bool carried = false;
    // Standard exceptions, including Refuse's ENUVError, pass through unchanged. Anything else
    // becomes a refusal with the unexpected-error text.
    try {
        carried = InterfaceCarries(address);
    } catch (const std::exception&) {
        throw;
    } catch (...) {
        Refuse(UnexpectedErrorText(NUV_SITE));
    }
    if (!carried)
        Refuse(NUV_FMT(_("Failed to find active interfaces for IP address '%s'."), address.c_str()));

    // With DNS in use, each service name must resolve to an IPv4 address. The address is
    // discarded, and only a throw from HostAddress matters.
    if (IfUseDNS())
        for (const char* service : {"_ldap_tcp", "_kerberos_tcp", "_cifs_tcp"})
            HostAddress(service);

    m_nameResolutionPassed = true;
}

} // namespace NUV
