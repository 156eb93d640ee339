// A login service for the login module's tests, built on libpamtest: runs
// PAM operations on one handle, as a login does, and prints what happened.
// Run under pam_wrapper (PamWrapped.h), so the services come from the
// test's own directory.
//
//   nuv-pamtest <service> <user> <operation>[=<expected>]...
//
// Operations: authenticate, setcred, acct_mgmt, open_session, close_session,
// chauthtok; the expected result is a number (PAM_SUCCESS when not given).
// Operations run in order until one gives another result than expected.
// Prints "<operation> <result>" for each operation run, "told <text>" for
// each text the user was shown, and "env <NAME=value>" for the handle's
// environment at the end. A prompt for a password is answered with the
// variable NUV_PAMTEST_PASSWORD. With NUV_PAMTEST_SU_OF=<id> the driver
// opens the handle as su that the user of that uid and gid ran: real ids
// the user's, effective user id 0. Exits 0 when every operation gave its
// expected result, 1 when one did not, 2 when it could not run.
//
// With NUV_PAMTEST_THREADS=<user>[,<user>...] the driver is a login service
// that serves those users at once instead, each in a thread of its own:
// NUV_PAMTEST_ROUNDS times (default 1) a handle of its own for the user,
// whose PAM environment names the cache NUV_PAMTEST_CACHE_<user>, account,
// open session, close session and pam_end; the user and operations of the
// command line are not used. Prints "thread <user> <start> <account>
// <open> <close>" (the results) for each round and exits 0.
// The library's header declares C functions without saying so.
extern "C" {
#include <libpamtest.h>
}
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Conversation {
    std::vector<std::string> told;
    const char* password = nullptr;
};

int Converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    auto* conversation = static_cast<Conversation*>(data);
    auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_TEXT_INFO:
        case PAM_ERROR_MSG:
            conversation->told.push_back(messages[i]->msg);
            break;
        default:
            answers[i].resp = strdup(conversation->password != nullptr ? conversation->password : "");
            break;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// One line of what the user was shown, its line breaks written as "\n".
std::string OneLine(const std::string& text)
{
    std::string line;
    for (char c : text)
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

// The users of NUV_PAMTEST_THREADS, served at once (see above).
int ServeAtOnce(const char* service, const std::string& list)
{
    std::vector<std::string> users;
    for (size_t at = 0;;) {
        const size_t comma = list.find(',', at);
        users.push_back(list.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    const char* rounds = std::getenv("NUV_PAMTEST_ROUNDS");
    const int count = rounds != nullptr ? std::atoi(rounds) : 1;
    std::mutex printing;
    std::vector<std::thread> threads;
    for (const std::string& user : users)
        threads.emplace_back([&, user] {
            const char* cache = std::getenv(("NUV_PAMTEST_CACHE_" + user).c_str());
            for (int round = 0; round < count; ++round) {
                Conversation conversation;
                const pam_conv conv = {Converse, &conversation};
                pam_handle_t* pamh = nullptr;
                int start = pam_start(service, user.c_str(), &conv, &pamh);
                if (start == PAM_SUCCESS && cache != nullptr)
                    start = pam_putenv(pamh, (std::string("KRB5CCNAME=") + cache).c_str());
                const bool started = start == PAM_SUCCESS;
                const int account = started ? pam_acct_mgmt(pamh, 0) : -1;
                const int open = started ? pam_open_session(pamh, 0) : -1;
                const int close = started ? pam_close_session(pamh, 0) : -1;
                if (pamh != nullptr)
                    pam_end(pamh, PAM_SUCCESS);
                const std::lock_guard<std::mutex> lock(printing);
                std::printf("thread %s %d %d %d %d\n", user.c_str(), start, account, open, close);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* users = std::getenv("NUV_PAMTEST_THREADS"); users != nullptr && argc > 1)
        return ServeAtOnce(argv[1], users);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <service> <user> <operation>[=<expected>]...\n", argv[0]);
        return 2;
    }
    const std::map<std::string, pamtest_ops> operations = {
        {"authenticate", PAMTEST_AUTHENTICATE}, {"setcred", PAMTEST_SETCRED},
        {"acct_mgmt", PAMTEST_ACCOUNT},          {"open_session", PAMTEST_OPEN_SESSION},
        {"close_session", PAMTEST_CLOSE_SESSION}, {"chauthtok", PAMTEST_CHAUTHTOK}};
    std::vector<std::string> names;
    std::vector<pam_testcase> cases;
    for (int i = 3; i < argc; ++i) {
        std::string name = argv[i];
        int expected = PAM_SUCCESS;
        const size_t equals = name.find('=');
        if (equals != std::string::npos) {
            expected = std::atoi(name.c_str() + equals + 1);
            name.erase(equals);
        }
        const auto found = operations.find(name);
        if (found == operations.end()) {
            std::fprintf(stderr, "unknown operation %s\n", name.c_str());
            return 2;
        }
        names.push_back(name);
        cases.push_back(pam_test(found->second, expected));
    }
    cases.push_back(pam_test(PAMTEST_GETENVLIST, PAM_SUCCESS));

    // Taken once pam_wrapper is loaded: the loader ignores what is preloaded
    // into a program started with such ids.
    if (const char* user = std::getenv("NUV_PAMTEST_SU_OF")) {
        const auto id = static_cast<unsigned>(std::strtoul(user, nullptr, 10));
        if (setresgid(id, id, id) != 0 || setresuid(id, 0, 0) != 0) {
            std::perror("the ids of su");
            return 2;
        }
    }
    Conversation conversation;
    conversation.password = std::getenv("NUV_PAMTEST_PASSWORD");
    const pamtest_err result = _pamtest_conv(argv[1], argv[2], Converse, &conversation,
                                             cases.data(), cases.size(), nullptr);
    if (result != PAMTEST_ERR_OK && result != PAMTEST_ERR_CASE) {
        std::fprintf(stderr, "libpamtest: %s\n", pamtest_strerror(result));
        return 2;
    }
    const pam_testcase* failed = _pamtest_failed_case(cases.data(), cases.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("%s %d\n", names[i].c_str(), cases[i].op_rv);
        if (&cases[i] == failed)
            break;
    }
    for (const std::string& text : conversation.told)
        std::printf("told %s\n", OneLine(text).c_str());
    char** env = cases.back().case_out.envlist;
    for (char** entry = env; failed == nullptr && entry != nullptr && *entry != nullptr; ++entry)
        std::printf("env %s\n", *entry);
    pamtest_free_env(env);
    return result == PAMTEST_ERR_OK ? 0 : 1;
}
