// What the RPC client's calls and set-up cost next to the raw operations
// beneath them, in one lab run against the real daemon (nuvd in the
// foreground with the session's test plug-in):
// - a call on an open, secured session with 1 KiB and 64 KiB under "_"
//   names, against the raw floor of the same call: a loopback TCP round
//   trip of as many bytes out and the answer's size back, plus one seal
//   (krb5_mk_priv) and one open (krb5_rd_priv) of each body with a session
//   key of its own, set up like the session's (an AP-REQ for the daemon's
//   service, full addresses, replay caches), timed in the same run (goals:
//   at most 2x for 1 KiB, 1.5x for 64 KiB);
// - the set-up from TCP connect to the secured session (handshake,
//   "rpc-auth", encrypted handshake), timed on each session itself, against
//   a TCP connect, krb5_rd_req of a fresh AP-REQ and a fork, measured raw
//   (goal: at most 2x); "rpc-creds" is timed apart on the same sessions.
// Prints the figures and the ratios; fails only when it cannot measure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <krb5.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "DirectoryLab.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVKrb5Client.h"
#include "NUVRpcConnection.h"
#include "NUVLogProvider.h"
#include "NUVRpcUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

namespace fs = std::filesystem;

const int kCalls = 200;
const int kSetups = 30;
const std::string kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

sockaddr_in Address(const char* ip, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

int ConnectTo(const sockaddr_in& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback server that answers every `in` bytes with `out` bytes.
class Echo {
public:
    Echo(size_t in, size_t out) : m_in(in), m_out(out)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address("127.0.0.1", 0);
        socklen_t length = sizeof address;
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 1);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_address = address;
        m_thread = std::thread([this] {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::string in(m_in, '\0');
            const std::string out(m_out, 'r');
            while (fd >= 0 && _nread(fd, &in[0], static_cast<int>(m_in)) >= 0 &&
                   _nwrite(fd, out.data(), static_cast<int>(m_out)) >= 0) {
            }
            if (fd >= 0)
                close(fd);
        });
    }
    ~Echo()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    const sockaddr_in& address() const { return m_address; }

private:
    size_t m_in;
    size_t m_out;
    int m_listener = -1;
    sockaddr_in m_address{};
    std::thread m_thread;
};

// A session key of the raw floor's own, set up as the session's: an AP-REQ
// for the daemon's service from the caller's cache, read with the daemon's
// keytab, both ends with the full addresses of a loopback connection and
// replay caches, the library's default flags.
class SealPair {
public:
    SealPair()
    {
        if (krb5_init_context(&m_context) != 0)
            throw std::runtime_error("no krb5 context");
        // A loopback connection gives both ends their addresses.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address("127.0.0.1", 0);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_client = ConnectTo(address);
            m_server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        close(listener);
        krb5_ccache cache = nullptr;
        krb5_keytab keytab = nullptr;
        krb5_principal server = nullptr;
        krb5_data request{};
        krb5_ticket* ticket = nullptr;
        krb5_rcache rcache = nullptr;
        krb5_data piece{};
        const bool ok =
            m_client >= 0 && m_server >= 0 && krb5_cc_default(m_context, &cache) == 0 &&
            krb5_kt_default(m_context, &keytab) == 0 &&
            krb5_sname_to_principal(m_context, DirectoryLab::kServer, "nuvd", KRB5_NT_SRV_HST,
                                    &server) == 0 &&
            krb5_mk_req(m_context, &m_sealer, AP_OPTS_USE_SESSION_KEY, "nuvd",
                        DirectoryLab::kServer, nullptr, cache, &request) == 0 &&
            krb5_rd_req(m_context, &m_opener, &request, server, keytab, nullptr, &ticket) == 0 &&
            Addresses(m_sealer, m_client) && Addresses(m_opener, m_server) &&
            (piece = *krb5_princ_component(m_context, server, 0), true) &&
            krb5_get_server_rcache(m_context, &piece, &rcache) == 0 &&
            krb5_auth_con_setrcache(m_context, m_sealer, rcache) == 0;
        krb5_free_ticket(m_context, ticket);
        krb5_free_data_contents(m_context, &request);
        krb5_free_principal(m_context, server);
        if (keytab != nullptr)
            krb5_kt_close(m_context, keytab);
        if (cache != nullptr)
            krb5_cc_close(m_context, cache);
        if (!ok)
            throw std::runtime_error("the raw session key cannot be set up");
    }
    ~SealPair()
    {
        if (m_sealer != nullptr)
            krb5_auth_con_free(m_context, m_sealer);
        if (m_opener != nullptr)
            krb5_auth_con_free(m_context, m_opener);
        krb5_free_context(m_context);
        if (m_client >= 0)
            close(m_client);
        if (m_server >= 0)
            close(m_server);
    }
    SealPair(const SealPair&) = delete;
    SealPair& operator=(const SealPair&) = delete;

    // Seals `bytes` at one end and opens them at the other: the request's
    // way (client to daemon) or the answer's.
    bool SealAndOpen(const std::string& bytes, bool request)
    {
        krb5_auth_context from = request ? m_sealer : m_opener;
        krb5_auth_context to = request ? m_opener : m_sealer;
        krb5_data in{};
        in.data = const_cast<char*>(bytes.data());
        in.length = static_cast<unsigned int>(bytes.size());
        krb5_data sealed{};
        krb5_data opened{};
        const bool ok = krb5_mk_priv(m_context, from, &in, &sealed, nullptr) == 0 &&
                        krb5_rd_priv(m_context, to, &sealed, &opened, nullptr) == 0 &&
                        opened.length == in.length;
        krb5_free_data_contents(m_context, &sealed);
        krb5_free_data_contents(m_context, &opened);
        return ok;
    }

private:
    bool Addresses(krb5_auth_context auth, int fd)
    {
        return krb5_auth_con_genaddrs(m_context, auth, fd,
                                      KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                          KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR) == 0;
    }

    krb5_context m_context = nullptr;
    krb5_auth_context m_sealer = nullptr;
    krb5_auth_context m_opener = nullptr;
    int m_client = -1;
    int m_server = -1;
};

// A call of `size` bytes under "_" on the open session, against the raw
// round trip of as many bytes plus the seal and open of both bodies.
void CompareCalls(INUVRpcConnection& connection, size_t size, double goal, bool& ok)
{
    nuv_rpc_request request;
    request.name = "probe-0";
    request.addArg("_", std::string(size, 'v'));
    connection.Call(request);
    const std::string requestBody = EncodeRpcBody(request.name, request.args);
    const std::string answerBody = EncodeRpcBody(request.name, request.results);
    const size_t out = sizeof(nuv_rpc_header) + requestBody.size();
    const size_t back = sizeof(nuv_rpc_header) + answerBody.size();
    const double ours = Seconds([&] {
        for (int i = 0; i < kCalls; ++i) {
            request.results.clear();
            connection.Call(request);
        }
    });
    Echo echo(out, back);
    const int fd = ConnectTo(echo.address());
    std::string bytes(out, 'v');
    std::string answer(back, '\0');
    const double raw = Seconds([&] {
        for (int i = 0; i < kCalls; ++i)
            if (_nwrite(fd, bytes.data(), static_cast<int>(out)) < 0 ||
                _nread(fd, &answer[0], static_cast<int>(back)) < 0)
                ok = false;
    });
    close(fd);
    double crypto = 0;
    {
        SealPair pair;
        crypto = Seconds([&] {
            for (int i = 0; i < kCalls; ++i)
                ok &= pair.SealAndOpen(requestBody, true) && pair.SealAndOpen(answerBody, false);
        });
    }
    const double floor = raw + crypto;
    std::printf("Call with %zu bytes under \"_\": %.1f us; raw round trip of %zu + %zu bytes: "
                "%.1f us, seal and open of both bodies: %.1f us, together %.1f us; ratio "
                "(goal: at most %.1f): %.2f\n",
                size, ours * 1e6 / kCalls, out, back, raw * 1e6 / kCalls, crypto * 1e6 / kCalls,
                floor * 1e6 / kCalls, goal, ours / floor);
}

} // namespace

int main(int, char**)
{
    std::string why;
    if (!EnterSandbox(&why) || !EnterLabHost(&why)) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return geteuid() == 0 ? EXIT_FAILURE : EXIT_SUCCESS;
    }
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    int status = EXIT_SUCCESS;
    pid_t daemon = -1;
    std::unique_ptr<TestCore> core;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        setenv("KRB5_KTNAME", DirectoryLab::kDaemonKeytab, 1);
        UseLabRpcModule(NUV_RPC_MODULE);
        core = StartLabCore(lab);
        fs::copy_file(NUV_TEST_MODULE_DIR "/tm-nuvd-probe.so",
                      kModuleDir + "/plugins/tm-nuvd-probe.so");
        daemon = StartProgram({NUV_DAEMON_PROGRAM}, {}, -1, -1, -1, true);
        const sockaddr_in server = Address(DirectoryLab::kServerAddress, 17302);
        if (!WaitUntil([&] {
                const int fd = ConnectTo(server);
                if (fd >= 0)
                    close(fd);
                return fd >= 0;
            }, 10))
            throw std::runtime_error("the daemon does not listen");
        setenv("KRB5CCNAME", lab.Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
        const auto wrapper = std::dynamic_pointer_cast<INUVRpcWrapper>(core->GetInterface("nuv-rpc"));

        std::printf("\n");
        bool ok = true;
        {
            const auto connection = wrapper->getConnection();
            connection->Connect(DirectoryLab::kServer, NUVAuthNone);
            CompareCalls(*connection, 1024, 2, ok);
            CompareCalls(*connection, 64 * 1024, 1.5, ok);
        }

        // The module's set-up up to the secured session, timed on each
        // session, and "rpc-creds" after it on the same session.
        double setup = 0;
        double creds = 0;
        for (int i = 0; i < kSetups; ++i) {
            CNUVRpcConnection connection(*core);
            setup += Seconds([&] {
                connection.Open(DirectoryLab::kServer);
                nuv_rpc_request handshake;
                handshake.name = "rpc-handshake";
                connection.Call(handshake);
                connection.Krb5Auth(DirectoryLab::kServer);
            });
            creds += Seconds([&] { connection.ForwardCreds(); });
        }
        // The raw floor of a set-up: a TCP connect, the AP-REQ's check and
        // the session process's fork.
        krb5_context context = nullptr;
        krb5_keytab keytab = nullptr;
        if (krb5_init_context(&context) != 0 || krb5_kt_default(context, &keytab) != 0)
            throw std::runtime_error("no krb5 context or keytab");
        double raw = 0;
        for (int i = 0; i < kSetups; ++i) {
            CNUVKrb5Client krb;
            krb.Init();
            const std::string apReq = krb.MakeAuthRequest("nuvd", DirectoryLab::kServer);
            krb5_data data{};
            data.data = const_cast<char*>(apReq.data());
            data.length = static_cast<unsigned int>(apReq.size());
            raw += Seconds([&] {
                const int fd = ConnectTo(server);
                krb5_auth_context auth = nullptr;
                if (krb5_rd_req(context, &auth, &data, nullptr, keytab, nullptr, nullptr) != 0)
                    ok = false;
                krb5_auth_con_free(context, auth);
                const pid_t child = fork();
                if (child == 0)
                    _exit(0);
                if (child > 0)
                    waitpid(child, nullptr, 0);
                close(fd);
            });
        }
        krb5_kt_close(context, keytab);
        krb5_free_context(context);
        std::printf("Set-up to the secured session: %.2f ms; TCP connect + krb5_rd_req + fork: "
                    "%.2f ms; ratio (goal: at most 2): %.2f\n",
                    setup * 1e3 / kSetups, raw * 1e3 / kSetups, setup / raw);
        std::printf("\"rpc-creds\" (forwarding and the session's directory login): %.2f ms\n",
                    creds * 1e3 / kSetups);
        if (!ok) {
            std::printf("No figure: a raw operation failed\n");
            status = EXIT_FAILURE;
        }
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the module's figures are "
                    "inflated more than the raw operations'.\n");
#endif
    } catch (const std::exception& e) {
        std::printf("No figure: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    if (daemon > 0) {
        nuvtest::StopHelper(daemon, SIGTERM);
    }
    core.reset();
    return status;
}
