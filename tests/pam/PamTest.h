// What the login module's tests share: domain users that a name service
// beside /etc/passwd delivers (libnss-extrausers, in the test sandbox), and a
// PAM handle of the real library whose conversation keeps the texts told.
#pragma once

#include <security/pam_appl.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

// Users and groups of the "extrausers" service, listed after "files" in
// /etc/nsswitch.conf; the destructor puts the files back.
class DomainUsers {
public:
    DomainUsers();
    ~DomainUsers();
    DomainUsers(const DomainUsers&) = delete;
    DomainUsers& operator=(const DomainUsers&) = delete;

    // The passwd line of `name` in the service (primary group 2500 unless
    // given), in place of the one it had.
    void User(const std::string& name, uid_t uid, const std::string& home, gid_t gid = 2500);
    // A group line of the service with its members.
    void Group(const std::string& name, gid_t gid, const std::vector<std::string>& members);

private:
    void Write();

    std::vector<std::string> m_users;
    std::vector<std::string> m_groups;
    std::optional<std::string> m_nsswitch;
};

// pam_start of `service` for `user` with a conversation that answers
// nothing and keeps every text message. The service's configuration (in the
// sandbox's /etc/pam.d) stacks the tests' PAM module alone.
class PamHandle {
public:
    PamHandle(const std::string& service, const std::string& user);
    // Runs `body` inside an entry point of the tests' PAM module on this
    // handle, with the entry point's flags; returns what PAM returned.
    int Run(const std::function<void(pam_handle_t*)>& body, int flags = 0);
    ~PamHandle();
    PamHandle(const PamHandle&) = delete;
    PamHandle& operator=(const PamHandle&) = delete;

    pam_handle_t* get() const { return m_pamh; }
    const std::vector<std::string>& told() const { return m_told; }
    // Ends the handle now (its data's clean-up runs).
    void End();

private:
    static int Converse(int count, const pam_message** messages, pam_response** responses,
                        void* self);

    pam_handle_t* m_pamh = nullptr;
    std::vector<std::string> m_told;
};

} // namespace nuvtest

// What the tests' PAM module calls (exported by the test program).
extern "C" int nuv_pam_test_hook(pam_handle_t* pamh, int flags, int argc, const char** argv);
