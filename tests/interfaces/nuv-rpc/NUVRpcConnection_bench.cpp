// What the RPC client's calls and set-up cost next to the raw operations
// beneath them, in one lab run against the real daemon (nuvd in the
// foreground with the session's test plug-in):
// - a call on an open, secured session with 1 KiB and 64 KiB under "_"
//   names, against a loopback TCP round trip of as many bytes out and the
//   answer's size back (goal: at most 3x);
// - the set-up from TCP connect to the secured session (handshake,
//   "rpc-auth", encrypted handshake), against a TCP connect, krb5_rd_req of
//   a fresh AP-REQ and a fork, measured raw (goal: at most 2x). The module
//   connects in one step, so the set-up is its whole Connect less the time
//   of "rpc-creds", which a raw peer of the client's Kerberos half measures
//   on sessions of its own and which is printed beside it.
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

std::string Frame(uint16_t type, const std::string& body)
{
    const nuv_rpc_header header = nuv_rpc_header::make(type, body.size());
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// One raw request and its answer's body; throws when there is none.
std::string Exchange(int fd, uint16_t type, const std::string& body)
{
    const std::string frame = Frame(type, body);
    nuv_rpc_header header{};
    if (_nwrite(fd, frame.data(), static_cast<int>(frame.size())) < 0 ||
        _nread(fd, &header, sizeof header) < 0 || header.type == rmError)
        throw std::runtime_error("the raw exchange failed");
    std::string answer(header.length, '\0');
    if (header.length != 0 && _nread(fd, &answer[0], static_cast<int>(answer.size())) < 0)
        throw std::runtime_error("the raw answer is short");
    return answer;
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

// A call of `size` bytes under "_" on the open session, against the raw
// round trip of as many bytes.
void CompareCalls(INUVRpcConnection& connection, size_t size, bool& ok)
{
    nuv_rpc_request request;
    request.name = "probe-0";
    request.addArg("_", std::string(size, 'v'));
    connection.Call(request);
    const size_t out = sizeof(nuv_rpc_header) + EncodeRpcBody(request.name, request.args).size();
    const size_t back = sizeof(nuv_rpc_header) + EncodeRpcBody(request.name, request.results).size();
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
    std::printf("Call with %zu bytes under \"_\": %.1f us; raw round trip of %zu + %zu bytes: "
                "%.1f us; ratio (goal: at most 3): %.2f\n",
                size, ours * 1e6 / kCalls, out, back, raw * 1e6 / kCalls, ours / raw);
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
            CompareCalls(*connection, 1024, ok);
            CompareCalls(*connection, 64 * 1024, ok);
        }

        // The module's whole set-up, "rpc-creds" included.
        double connects = 0;
        for (int i = 0; i < kSetups; ++i) {
            const auto connection = wrapper->getConnection();
            connects += Seconds([&] { connection->Connect(DirectoryLab::kServer, NUVAuthNone); });
        }
        // "rpc-creds" alone, on sessions a raw peer sets up.
        double creds = 0;
        for (int i = 0; i < kSetups; ++i) {
            const int fd = ConnectTo(server);
            CNUVKrb5Client krb;
            krb.Init();
            Exchange(fd, rmRequest, EncodeRpcBody("rpc-handshake", {}));
            Exchange(fd, rmRequest, EncodeRpcBody("rpc-auth", {{"AP-REQ", krb.MakeAuthRequest("nuvd", DirectoryLab::kServer)}}));
            krb.SetupAuthConn(fd);
            const std::string cred = krb.ForwardCreds();
            creds += Seconds([&] {
                Exchange(fd, rmSecRequest, krb.encode(EncodeRpcBody("rpc-creds", {{"KRB-CRED", cred}})));
            });
            close(fd);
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
        const double setup = connects - creds;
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
