/*
 * Handles one launch from start to exit status: it makes sure the local server answers, then asks
 * it to start a capture. A listening socket keeps a second launcher out for the whole run, and a
 * probe of the server port decides the path. A silent port leads to starting the server and
 * polling it; only if it stays silent is the engine poked or started directly.
 */
#include "roles/launcher/protocol_launcher.hpp"

#include "net/http_client.hpp"
#include "startup/single_instance.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tolvaro::protocol_launcher {
namespace {

// One Turkish line on standard error (the link's caller may show or drop
// it), and the failing exit status.
int fail(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int run() {
    try {
        // Held in a local until run returns, so the lock covers the server's start, the polling
        // and the launch request.
        auto lock = _acquire_bootstrap_lock();
        if (!lock) return 0;  // another launcher is at work

        PortHolder holder = _server_port_holder();
        if (holder == PortHolder::no_answer) {
            if (!_spawn_server()) return fail(MESSAGE_NOTHING_STARTED);
            // Ends early on any answer, including another program's. Each try costs the interval
            // plus one probe, so with 10 tries the port is probed at most 11 times, counting the
            // one above.
            for (int i = 0; i < STARTUP_WAIT_TRIES && holder == PortHolder::no_answer; ++i) {
                std::this_thread::sleep_for(std::chrono::duration<double>(STARTUP_WAIT_INTERVAL));
                holder = _server_port_holder();
            }
        }
        switch (holder) {
        case PortHolder::tolvaro:
            // The server pokes or starts the engine; there is no fallback after this.
            return _trigger_capture_launch() ? 0 : fail(MESSAGE_LAUNCH_FAILED);
        case PortHolder::other:
            // Another program's answers are never taken for the server's.
            return fail(MESSAGE_PORT_TAKEN);
        case PortHolder::no_answer:
            break;
        }
        return _fallback_direct_launch() ? 0 : fail(MESSAGE_NOTHING_STARTED);
    } catch (const std::exception&) {
        // The lock is released on the way out.
        return fail(MESSAGE_NOTHING_STARTED);
    }
}

// A port can have one listener at a time, which makes it a lock between processes; the system
// frees it even if the launcher crashes.
std::optional<net::Socket> _acquire_bootstrap_lock() {
    net::Socket socket = net::Socket::listen_on(SERVER_HOST, BOOTSTRAP_LOCK_PORT, BOOTSTRAP_LOCK_BACKLOG);
    if (!socket.valid()) return std::nullopt;
    return socket;
}

// Returns the HTTP status, or 0 when no proper response came, so callers can compare against a
// status without a separate error check.
long request_to(std::uint16_t port, const std::string& method, const std::string& path, double timeout,
                const std::string& body) {
    net::HttpRequest request;
    request.method = method;
    request.url = std::string("http://") + SERVER_HOST + ":" + std::to_string(port) + path;
    request.timeout_seconds = timeout;
    // Without redirects or a proxy, the status comes from whatever listens on that very port.
    request.follow_redirects = false;
    request.use_proxy = false;
    request.body = body;
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    // The body is dropped piece by piece; only the status matters here.
    request.on_data = [](std::string_view) { return true; };
    net::HttpResponse response = net::http_request(request);
    return response.ok ? response.status : 0;
}

long _request(const std::string& method, const std::string& path, double timeout, const std::string& body) {
    return request_to(SERVER_PORT, method, path, timeout, body);
}

PortHolder _server_port_holder() { return port_holder(SERVER_PORT, PROBE_TIMEOUT); }

bool _spawn_server() {
    return role_launch::spawn_role(role_launch::server_command(), role_launch::server_env(), process::SERVER_LOG_FILE);
}

// Only 200 counts as launched: a 204, a 500 or the 0 of a failed request all make run report
// failure.
bool _trigger_capture_launch() { return _request("POST", LAUNCH_PATH, LAUNCH_TIMEOUT, "{}") == 200; }

// An engine that is already running takes the poke, and a new one is spawned only when the poke
// fails.
bool _fallback_direct_launch() {
    if (single_instance::signal_existing_instance(FALLBACK_POKE_TIMEOUT)) return true;
    return role_launch::spawn_role(role_launch::engine_command(), role_launch::engine_env(), process::ENGINE_LOG_FILE);
}

}  // namespace tolvaro::protocol_launcher
