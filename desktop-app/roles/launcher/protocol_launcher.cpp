#include "roles/launcher/protocol_launcher.hpp"

#include "net/http_client.hpp"
#include "startup/runtime_paths.hpp"
#include "startup/single_instance.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tolvaro::protocol_launcher {
namespace {

// The started role's log file, never the launcher's own output: the caller of
// a link may close that at once. Without one the role's output is discarded;
// the launcher reports nothing.
std::optional<process::OutputFile> role_output(const char* log_file) {
    auto dir = runtime_paths::user_data_dir();
    if (!dir) return std::nullopt;
    return process::OutputFile::open(process::log_file_path(*dir, log_file));
}

bool spawn_role(const std::vector<std::string>& command, const process::Environment& env, const char* log_file) {
    auto output = role_output(log_file);
    return process::spawn_detached(command, runtime_paths::app_root(), env, output ? &*output : nullptr);
}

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
        auto lock = _acquire_bootstrap_lock();
        if (!lock) return 0;  // another launcher is at work

        PortHolder holder = _server_port_holder();
        if (holder == PortHolder::no_answer) {
            if (!_spawn_server()) return fail(MESSAGE_NOTHING_STARTED);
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

std::optional<net::Socket> _acquire_bootstrap_lock() {
    net::Socket socket = net::Socket::listen_on(SERVER_HOST, BOOTSTRAP_LOCK_PORT, BOOTSTRAP_LOCK_BACKLOG);
    if (!socket.valid()) return std::nullopt;
    return socket;
}

long request_to(std::uint16_t port, const std::string& method, const std::string& path, double timeout,
                const std::string& body) {
    net::HttpRequest request;
    request.method = method;
    request.url = std::string("http://") + SERVER_HOST + ":" + std::to_string(port) + path;
    request.timeout_seconds = timeout;
    request.follow_redirects = false;
    request.use_proxy = false;
    request.body = body;
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.on_data = [](std::string_view) { return true; };
    net::HttpResponse response = net::http_request(request);
    return response.ok ? response.status : 0;
}

long _request(const std::string& method, const std::string& path, double timeout, const std::string& body) {
    return request_to(SERVER_PORT, method, path, timeout, body);
}

PortHolder port_holder(std::uint16_t port, double timeout) {
    net::HttpRequest request;
    request.url = std::string("http://") + SERVER_HOST + ":" + std::to_string(port) + PROBE_PATH;
    request.timeout_seconds = timeout;
    request.follow_redirects = false;
    request.use_proxy = false;
    std::string body;
    request.on_data = [&body](std::string_view data) {
        if (body.size() + data.size() > MAX_IDENTITY_BYTES) return false;
        body.append(data);
        return true;
    };
    net::HttpResponse response = net::http_request(request);
    // A reply too long for an identity is not Tolvaro's.
    if (response.aborted) return PortHolder::other;
    if (!response.ok) return PortHolder::no_answer;
    if (response.status != 200) return PortHolder::other;
    nlohmann::json identity = nlohmann::json::parse(body, nullptr, false);
    if (!identity.is_object()) return PortHolder::other;
    auto field = [&](const char* name) {
        auto it = identity.find(name);
        return it != identity.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return field(local_identity::APP_FIELD) == local_identity::APP &&
                   field(local_identity::ROLE_FIELD) == local_identity::ROLE_SERVER
               ? PortHolder::tolvaro
               : PortHolder::other;
}

PortHolder _server_port_holder() { return port_holder(SERVER_PORT, PROBE_TIMEOUT); }


std::vector<std::string> _build_server_command() { return {runtime_paths::executable_path()}; }

process::Environment _build_server_env() {
    process::Environment env = process::current_environment();
    env[NO_AUTOBROWSER_VARIABLE] = "1";
    return env;
}

bool _spawn_server() { return spawn_role(_build_server_command(), _build_server_env(), process::SERVER_LOG_FILE); }

bool _trigger_capture_launch() { return _request("POST", LAUNCH_PATH, LAUNCH_TIMEOUT, "{}") == 200; }

std::vector<std::string> _build_capture_command() { return {runtime_paths::executable_path(), "--engine"}; }

process::Environment _build_capture_env() { return process::current_environment(); }

bool _fallback_direct_launch() {
    if (single_instance::signal_existing_instance(FALLBACK_POKE_TIMEOUT)) return true;
    return spawn_role(_build_capture_command(), _build_capture_env(), process::ENGINE_LOG_FILE);
}

}  // namespace tolvaro::protocol_launcher
