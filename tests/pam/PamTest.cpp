/*
 * Sets up domain users and real PAM handles for the login module's tests. DomainUsers saves
 * /etc/nsswitch.conf, points passwd and group lookups at "files" and then "extrausers", and
 * rewrites both extrausers files after each change; its destructor removes them and writes the
 * saved text back when there was one. PamHandle writes a service file that stacks only the tests'
 * module and starts PAM on it. Run puts the body in g_body and calls pam_authenticate; the
 * module's entry point reaches nuv_pam_test_hook, which runs the body on the live handle.
 */
#include "PamTest.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace nuvtest {

namespace {

namespace fs = std::filesystem;

const char* const kNsswitch = "/etc/nsswitch.conf";
const char* const kExtraDir = "/var/lib/extrausers";

// Logins that tests open in several processes at once write the same
// service file: each puts a whole file in place, so that no pam_start reads
// one half written and runs no module at all.
void WriteWhole(const std::string& path, const std::string& text)
{
    // The process id plus a per-process counter keeps temporary names apart across threads and
    // processes, e.g. "/etc/pam.d/login.new.4711.0"; rename then swaps the whole file in at once.
    static std::atomic<unsigned> made{0};
    const std::string temporary =
        path + ".new." + std::to_string(getpid()) + "." + std::to_string(made++);
    WriteFile(temporary, text);
    fs::rename(temporary, path);
}

} // namespace

DomainUsers::DomainUsers()
{
    if (Exists(kNsswitch))
        m_nsswitch = ReadFile(kNsswitch);
    // "files" comes first, so a user in /etc/passwd hides a domain user of the same name.
    WriteFile(kNsswitch, "passwd: files extrausers\ngroup: files extrausers\n"
                         "shadow: files\nhosts: files\n");
    fs::create_directories(kExtraDir);
    Write();
}

DomainUsers::~DomainUsers()
{
    std::error_code ignored;
    // Errors are ignored so the destructor cannot throw.
    fs::remove_all(kExtraDir, ignored);
    if (m_nsswitch)
        WriteFile(kNsswitch, *m_nsswitch);
}

void DomainUsers::User(const std::string& name, uid_t uid, const std::string& home, gid_t gid)
{
    const std::string line = name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + ":" +
                             name + ":" + home + ":/bin/sh";
    // Matching on "name:" keeps "ann" from replacing the line of "anna".
    const auto same = std::find_if(m_users.begin(), m_users.end(), [&](const std::string& user) {
        return user.compare(0, name.size() + 1, name + ":") == 0;
    });
    if (same != m_users.end())
        *same = line;
    else
        m_users.push_back(line);
    Write();
}

void DomainUsers::Group(const std::string& name, gid_t gid,
                        const std::vector<std::string>& members)
{
    std::string line = name + ":x:" + std::to_string(gid) + ":";
    for (size_t i = 0; i < members.size(); ++i)
        line += (i == 0 ? "" : ",") + members[i];
    // Unlike User, a second call with the same name adds another line.
    m_groups.push_back(line);
    Write();
}

void DomainUsers::Write()
{
    std::string users;
    for (const std::string& line : m_users)
        users += line + "\n";
    // Group 2500 is written on every pass, so User's default primary group always resolves.
    std::string groups = "domain-users:x:2500:\n";
    for (const std::string& line : m_groups)
        groups += line + "\n";
    WriteFile(std::string(kExtraDir) + "/passwd", users);
    WriteFile(std::string(kExtraDir) + "/group", groups);
}

namespace {

// Shared by Run and the hook, so one body runs at a time.
std::function<void(pam_handle_t*)> g_body;

} // namespace

PamHandle::PamHandle(const std::string& service, const std::string& user)
{
    fs::create_directories("/etc/pam.d");
    WriteWhole("/etc/pam.d/" + service, "auth required " NUV_PAM_TEST_MODULE "\n");
    const pam_conv conversation = {Converse, this};
    if (pam_start(service.c_str(), user.c_str(), &conversation, &m_pamh) != PAM_SUCCESS)
        throw std::runtime_error("pam_start failed");
}

PamHandle::~PamHandle() { End(); }

int PamHandle::Run(const std::function<void(pam_handle_t*)>& body, int flags)
{
    // Cleared afterwards so that a hook call outside Run does nothing.
    g_body = body;
    const int result = pam_authenticate(m_pamh, flags);
    g_body = nullptr;
    return result;
}

void PamHandle::End()
{
    // Nulling the handle lets End run again, from the destructor, without a second pam_end.
    if (m_pamh != nullptr)
        pam_end(m_pamh, PAM_SUCCESS);
    m_pamh = nullptr;
}

int PamHandle::Converse(int count, const pam_message** messages, pam_response** responses,
                        void* self)
{
    auto* handle = static_cast<PamHandle*>(self);
    for (int i = 0; i < count; ++i)
        if (messages[i]->msg_style == PAM_TEXT_INFO || messages[i]->msg_style == PAM_ERROR_MSG)
            handle->m_told.push_back(messages[i]->msg);
    *responses = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    return *responses != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

} // namespace nuvtest

extern "C" int nuv_pam_test_hook(pam_handle_t* pamh, int /*flags*/, int /*argc*/,
                                 const char** /*argv*/)
{
    // Returns success whatever the body does; tests read its effects on the handle.
    if (nuvtest::g_body)
        nuvtest::g_body(pamh);
    return PAM_SUCCESS;
}
