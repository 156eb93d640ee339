// What the system reads from a real domain, in one run: it brings up the
// directory lab that the tests use (slapd, krb5kdc and kadmind serving
// ".lab.test" in private namespaces of this process), seeds a few users,
// groups, hosts, a host group, policies and a service as root, lists and
// resolves them through CNUVDomain on an administrator's bundle with the
// real "ldap" and "kadmin" modules, and stops everything it started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "DirectoryLab.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDomain.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "Sandbox.h"

using namespace NUV;
using namespace nuvtest;

namespace {

void Show(const char* what, const nuv_string_list& names)
{
    // Each name after the first is preceded by ", ", so {"ann", "bob"} prints as "ann, bob", and
    // an empty list leaves only the padded label.
    std::string line;
    for (const std::string& name : names)
        line += (line.empty() ? "" : ", ") + name;
    // %-20s pads the label to 20 columns so that the lists line up.
    std::printf("  %-20s %s\n", what, line.c_str());
}

void Seed(LabSeed& seed)
{
    // Ids at the counters' next values, which the counters then skip.
    seed.User("ann", 2502, "x-nuv-user-cap: 1\n");
    seed.User("bob", 2503);
    seed.User("carol", 2504);
    seed.Group("staff", 2501, "memberUid: ann\nmemberUid: bob\n");
    seed.Group("devs", 2502, "memberUid: carol\n");
    // The second argument is passed as written, and "pc2" gets an empty one.
    seed.Host("pc1.lab.test", "F");
    seed.Host("pc2.lab.test", "");
    // The host group names both hosts seeded just above, so those hosts are added first.
    seed.HostGroup("desks", "x-nuv-hosts: pc1.lab.test\nx-nuv-hosts: pc2.lab.test\n");
    seed.Policy("default");
    seed.Policy("strict", "x-nuv-kpp-minlen: 12\n");
    seed.TrustedDomain(".partner.test", "kdc.partner.test");
    seed.Principal("host/pc1.lab.test");
    seed.Principal("cifs/pc1.lab.test");
}

void Demo(const DirectoryLab& lab)
{
    // seed lives until Demo returns, after the inner block has closed and the "removing" line has
    // been printed.
    LabSeed seed(lab);
    Seed(seed);
    std::printf("== seeded as root: users ann, bob, carol; groups staff, devs; hosts pc1 (F), "
                "pc2 (beside the lab's server %s, PCF); host group desks; policies default, "
                "strict; trusted domain .partner.test; services of pc1\n",
                DirectoryLab::kServer);

    // The core is started with both the ldap and kadmin modules; the bundle below is built on it.
    const std::unique_ptr<TestCore> core = StartLabCore(lab, labLdap | labKadmin);
    {
        // The bundle and domain live in this block, so both are destroyed before the "removing"
        // line and before seed.
        const CNUVConnectionPtr bundle =
            std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, 0x303);
        CNUVDomain domain(bundle);
        // A failed Get throws; main's catch prints the message and returns EXIT_FAILURE.
        if (!domain.Get("", 0, false))
            throw std::runtime_error("the domain entry is not there");
        std::printf("== what CNUVDomain reads of the domain '%s' as %s (GSSAPI and kadm5):\n",
                    domain.name().c_str(), DirectoryLab::kAdmin);
        // Each entry pairs a label with a member function that fills a list, and the table's order
        // is the order of the output.
        const std::pair<const char*, void (CNUVDomain::*)(nuv_string_list&)> lists[] = {
            {"users", &CNUVDomain::EnumerateUsers},
            {"privileged users", &CNUVDomain::EnumeratePrivilegedUsers},
            {"groups", &CNUVDomain::EnumerateGroups},
            {"policies", &CNUVDomain::EnumeratePolicies},
            {"hosts", &CNUVDomain::EnumerateHosts},
            {"domain controllers", &CNUVDomain::EnumerateNUVServers},
            {"host groups", &CNUVDomain::EnumerateHostsGroups},
            {"trusted domains", &CNUVDomain::EnumerateTrustedDomains},
            {"services", &CNUVDomain::EnumerateServices},
            {"service groups", &CNUVDomain::EnumerateServicesGroups},
        };
        for (const auto& list : lists) {
            // A new list is made for each call, so no names carry over from the previous category.
            nuv_string_list names;
            (domain.*list.second)(names);
            Show(list.first, names);
        }

        std::printf("== resolving one of each:\n");
        // name and number are reused by every resolve below; a resolve that fails prints nothing
        // for its line.
        std::string name;
        std::string number;
        if (domain.ResolveUser("ann", name, number, false))
            std::printf("  user 'ann':            %s, uid %s\n", name.c_str(), number.c_str());
        if (domain.ResolveGroup("2502", name, number, false))
            std::printf("  group '2502':          %s, gid %s\n", name.c_str(), number.c_str());
        std::printf("  policy 'strict':       %s\n",
                    domain.ResolvePolicy("strict", false) ? "exists" : "missing");
        if (domain.ResolveHost("pc1", name, false))
            std::printf("  host 'pc1':            %s\n", name.c_str());
        std::printf("  host group 'desks':    %s\n",
                    domain.ResolveHostsGroup("desks", false) ? "exists" : "missing");
        std::printf("  service 'host/pc1.lab.test': %s\n",
                    domain.ResolveService("host/pc1.lab.test", false) ? "exists" : "missing");
        if (domain.ResolveTrustedDomain(".partner.test", name, false))
            std::printf("  trusted domain '.partner.test': its KDC is %s\n", name.c_str());
        // Cleared so the host name from the previous resolve is not what ResolveNUVServer is
        // given.
        name.clear();
        unsigned int id = 1;
        if (domain.ResolveNUVServer(name, id, false))
            std::printf("  server id 1:           %s\n", name.c_str());
        std::printf("  user 'nobody' (a miss, logged):\n");
        // The return value is ignored; the miss shows only as the core's log line on standard
        // error.
        domain.ResolveUser("nobody", name, number, false);

        std::printf("== the next free ids (not taken): uid %u, gid %u\n", domain.NextUID(false),
                    domain.NextGID(false));
    }
    std::printf("== removing what was seeded\n");
}

} // namespace

int main()
{
    std::string why;
    // EnterLabHost runs only if EnterSandbox succeeded, and why holds the message of whichever one
    // failed.
    if (!EnterSandbox(&why) || !EnterLabHost(&why)) {
        std::fprintf(stderr, "nuv-demo-domain: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
    // The log's lines (standard error) stay in order with the demo's.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Errors and warnings only: the core's own notices would crowd the lists.
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    UseTermColors(false);
    int status = EXIT_SUCCESS;
    try {
        std::printf("== bringing up the domain: slapd, krb5kdc and kadmind for %s (realm %s) on "
                    "%s, in private namespaces\n",
                    DirectoryLab::kDomain, DirectoryLab::kRealm, DirectoryLab::kServerAddress);
        DirectoryLab& lab = DirectoryLab::Get();
        Demo(lab);
        // The daemons are stopped here only after Demo returns normally; an exception skips this
        // loop.
        for (const auto daemon : {DirectoryLab::Daemon::Kadmind, DirectoryLab::Daemon::Kdc,
                                  DirectoryLab::Daemon::Slapd})
            lab.Stop(daemon);
        std::printf("== stopped kadmind, krb5kdc and slapd\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nuv-demo-domain: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    // Runs on both the success and the failure path before main returns its status.
    RestoreSignalHandlers();
    return status;
}
