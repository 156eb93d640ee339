// The record that the stand-in "nuv-rpc" module (TestRpcModule.cpp) keeps
// of what it was asked and what it answers, shared with the tests through
// the C entry point tm_rpc_record. It stands in for the daemon and the
// server plug-in that carries the "rpc-*" requests out, which lie outside
// the system: a test sets the answers and refusals, runs the code under
// test and reads the requests and broadcasts that reached the "daemon".
// Each loaded copy of the module has a record of its own, which lives until
// the core closes the module.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "NUVRpcRequest.h"

namespace nuvtest {

struct RpcRecord {
    // One request as the daemon would get it.
    struct Request {
        int connection; // numbered from 1 in the order handed out
        std::string name;
        NUV::nuv_rpc_request::values args;

        // The first value of the argument, "" when absent.
        std::string Arg(const std::string& key) const
        {
            const auto found = args.lower_bound(key);
            return found != args.end() && found->first == key ? found->second : std::string();
        }
    };

    // Every request that reached the daemon, in order, and every broadcast.
    std::vector<Request> requests;
    std::vector<std::string> broadcasts;
    // Results that a handled request of that name gets, replacing its own.
    std::map<std::string, NUV::nuv_rpc_request::values> answers;
    // Requests of that name whose results the daemon would look up: the
    // handler computes them from the request (its ENUVError refuses the
    // request), in place of `answers`.
    std::map<std::string, std::function<NUV::nuv_rpc_request::values(const Request&)>> handlers;
    // Requests of that name fail with this error text (state 3), after
    // they were recorded.
    std::map<std::string, std::string> refusals;

    // The names of the requests, in order.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const Request& request : requests)
            names.push_back(request.name);
        return names;
    }
};

} // namespace nuvtest

// The record of the module copy that defines it.
extern "C" nuvtest::RpcRecord* tm_rpc_record();
