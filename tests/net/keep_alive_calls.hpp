#pragma once

// Calls that the connection-reuse suites make of a keep-alive stand-in: every
// reply echoes its path, so a reply read on the wrong connection shows.
#include "net/http_client.hpp"

#include "support/stub_http_server.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tolvaro::testing {

inline StubResponse echo_path(const StubRequest& r) { return StubResponse::json(200, "\"" + r.path + "\""); }

inline net::HttpResponse get(const std::string& url, bool reuse = true) {
    net::HttpRequest request;
    request.url = url;
    request.timeout_seconds = 10;
    request.reuse_connection = reuse;
    return net::http_request(request);
}

// Which connection carried each request the stand-in saw, in order.
inline std::vector<std::size_t> carriers(const StubHttpServer& server) {
    std::vector<std::size_t> out;
    for (const auto& r : server.requests()) out.push_back(r.connection);
    return out;
}

// `rounds` rounds of `threads` requests started together; a reply that is
// not its own request's counts as a failure.
inline void concurrent_gets(const std::string& base, int threads, int rounds, std::atomic<int>& failures) {
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, round, t] {
                const std::string path = "/r" + std::to_string(round) + "/t" + std::to_string(t);
                net::HttpResponse r = get(base + path);
                if (!r.ok || r.status != 200 || r.body != "\"" + path + "\"") ++failures;
            });
        }
        for (auto& w : workers) w.join();
    }
}

}  // namespace tolvaro::testing
