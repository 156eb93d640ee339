// The stand-in for the RPC module until it exists: an interface module
// "nuv-rpc" (kind 1) whose connections reach no daemon. It stands in for
// the daemon and the server plug-in that answers the "rpc-*" requests of
// the directory objects, which lie outside the system: every request and
// every broadcast is recorded in the module's RpcRecord (RecordingRpc.h),
// a request gets the canned results set there for its name (or those its
// handler there computes), or fails with the refusal set for it (state 3,
// so Call throws ENUVRpcError). Its module_init refuses as the real one
// does while the setting "USE_RPC" is not "1" or the common option "no-rpc"
// is active; like the real connection it adds "rflags" = "m" to requests
// in maintenance mode and refuses a request that carries "rflags" already.
//
// Connections are numbered from 1 in the order the wrapper hands them out,
// and every call is also written to standard error (StandIn.h) as
// "tm: nuv-rpc #<n> <event>": "connect <host> <kind>", "disconnect",
// "call <command>", "released"; broadcasts as "tm: nuv-rpc broadcast
// <timeout> <message>". The setting "TEST_RPC_FAIL" names the operations
// that fail with an ENUVError "test RPC <operation> refused" (any of
// "connect", "call" and "broadcast", separated by blanks). The setting
// "TEST_RPC_REPLIES" scripts the daemons' answers to a broadcast: its words
// (separated by blanks) are appended to the caller's reply list in order,
// read after "TEST_RPC_REPLY_WAIT_MS" milliseconds (a Notice "tm: nuv-rpc
// waits for replies" first), as a real search reads the network.
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "NUVCommand.h"
#include "NUVException.h"
#include "NUVLogProvider.h"
#include "NUVModuleEntry.h"
#include "RecordingRpc.h"
#include "StandIn.h"

using namespace NUV;

namespace {

const char* const kName = "nuv-rpc";

void Record(const std::string& event) { nuvtest::RecordEvent(kName, event); }

nuvtest::RpcRecord record;
// Guards the record's lists while calls come in: concurrency tests call the
// module from several threads. Recursive, since a handler may call again.
std::recursive_mutex recordMutex;

// Throws when the setting "TEST_RPC_FAIL" names the operation.
void FailIfAsked(INUVCore& core, const std::string& operation)
{
    if (!core.SettingsValueExists("TEST_RPC_FAIL"))
        return;
    std::istringstream words(core.SettingsValue("TEST_RPC_FAIL"));
    std::string word;
    while (words >> word)
        if (word == operation)
            throw ENUVError("test RPC " + operation + " refused", "");
}

class TestRpcConnection : public INUVRpcConnection {
public:
    TestRpcConnection(INUVCore& core, int number)
        : m_core(core), m_number(number), m_tag("#" + std::to_string(number) + " ")
    {
    }
    ~TestRpcConnection() override { Record(m_tag + "released"); }

    NUVAuthType AuthType() override { return NUVAuthNone; }
    int getTimeout() const override { return m_timeout; }
    void setTimeout(int seconds) override { m_timeout = seconds; }

    bool Connect(const std::string& host, NUVAuthType auth) override
    {
        Record(m_tag + "connect " + host + " " + std::to_string(static_cast<int>(auth)));
        if (host.empty())
            throw ENUVCheckError("Argument is empty for 'Connect'.", "");
        m_connected = false;
        FailIfAsked(m_core, "connect");
        m_connected = true;
        return true;
    }
    bool IsConnected() override { return m_connected; }
    void Disconnect() override
    {
        Record(m_tag + "disconnect");
        m_connected = false;
    }

    void Call(nuv_rpc_request& request) override
    {
        if (!m_connected)
            throw ENUVCheckError("RPC connection isn`t established.", "");
        if (CallEx(request) != rsHandled)
            throw ENUVRpcError(&request, request.error);
    }
    int CallEx(nuv_rpc_request& request) override
    {
        Record(m_tag + "call " + request.name);
        if (!m_connected) {
            request.setError("RPC connection isn`t established.");
            return request.state;
        }
        if (request.argExists("rflags")) {
            request.setError("Invalid rflags argument.");
            return request.state;
        }
        if (m_core.MaintenanceMode())
            request.addArg("rflags", "m");
        // Held while the request is answered: a handler reads its entry in
        // the record. No copy of the arguments (a password among them) is
        // left behind in freed memory.
        const std::lock_guard<std::recursive_mutex> lock(recordMutex);
        record.requests.push_back({m_number, request.name, request.args});
        request.state = rsSent;
        try {
            FailIfAsked(m_core, "call");
            const auto refused = record.refusals.find(request.name);
            if (refused != record.refusals.end()) {
                request.setError(refused->second);
                return request.state;
            }
            request.results.clear();
            const auto handler = record.handlers.find(request.name);
            const auto answer = record.answers.find(request.name);
            if (handler != record.handlers.end())
                request.results = handler->second(record.requests.back());
            else if (answer != record.answers.end())
                request.results = answer->second;
            request.state = rsHandled;
        } catch (const ENUVError& e) {
            request.setError(e.msg());
        }
        return request.state;
    }

private:
    INUVCore& m_core;
    const int m_number;
    const std::string m_tag;
    int m_timeout = 60;
    bool m_connected = false;
};

class TestRpcWrapper : public INUVRpcWrapper {
public:
    explicit TestRpcWrapper(INUVCore& core) : INUVRpcWrapper(core) {}
    ~TestRpcWrapper() override { Record("released"); }

    int SendBroadcastMessage(const std::string& message, std::list<std::string>* replies,
                             int timeout) override
    {
        Record("broadcast " + std::to_string(timeout) + " " + message);
        {
            const std::lock_guard<std::recursive_mutex> lock(recordMutex);
            record.broadcasts.push_back(message);
        }
        FailIfAsked(m_core, "broadcast");
        if (replies == nullptr)
            return 0;
        if (m_core.SettingsValueExists("TEST_RPC_REPLY_WAIT_MS")) {
            const int wait = std::stoi(m_core.SettingsValue("TEST_RPC_REPLY_WAIT_MS"));
            NUV_LOG(llNotice, "tm: nuv-rpc waits for replies");
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        }
        if (m_core.SettingsValueExists("TEST_RPC_REPLIES")) {
            std::istringstream words(m_core.SettingsValue("TEST_RPC_REPLIES"));
            std::string word;
            while (words >> word)
                replies->push_back(word);
        }
        return static_cast<int>(replies->size());
    }
    std::shared_ptr<INUVRpcConnection> getConnection() override
    {
        const std::lock_guard<std::recursive_mutex> lock(recordMutex);
        return std::make_shared<TestRpcConnection>(m_core, ++m_handedOut);
    }

private:
    int m_handedOut = 0; // under recordMutex
};

NUVModuleInfo info = {NUV_API_VERSION, kName, NUV_MODULE_VERSION, mkInterface, nullptr};
std::string description;
bool registered = false;

} // namespace

extern "C" {

nuvtest::RpcRecord* tm_rpc_record() { return &record; }

const NUVModuleInfo* get_module_info(const NUVModuleInfo* host)
{
    return ModuleRecordFor(host, info, description,
                           [] { return std::string("stand-in RPC interface"); });
}

bool module_init(INUVCore* core, const std::string&)
{
    // Asked again on every call: the settings and the options may change.
    if (core->SettingsValue("USE_RPC") != "1" || core->CommonCLOptions()->IsActive("no-rpc"))
        return false;
    return nuvtest::RegisterInterface<TestRpcWrapper>(*core, registered);
}

void module_done(INUVCore* core) { nuvtest::UnregisterInterface(*core, kName, registered); }

} // extern "C"
