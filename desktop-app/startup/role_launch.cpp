/*
 * Finds out who answers on the local server's port and starts the server or the engine as a
 * detached process. open_dictionary joins the two: it probes with port_holder, then opens the
 * browser on a running server, reports a foreign program, or starts a server through spawn_role.
 * Server and engine are the same executable, told apart by the --engine argument.
 */
#include "startup/role_launch.hpp"

#include "net/http_client.hpp"
#include "startup/browser.hpp"
#include "startup/runtime_paths.hpp"

#include <nlohmann/json.hpp>

namespace tolvaro::role_launch {

PortHolder port_holder(std::uint16_t port, double timeout) {
    net::HttpRequest request;
    request.url = std::string("http://") + SERVER_HOST + ":" + std::to_string(port) + PROBE_PATH;
    request.timeout_seconds = timeout;
    request.follow_redirects = false;
    request.use_proxy = false;
    std::string body;
    request.on_data = [&body](std::string_view data) {
        // Counted before appending: with 4000 bytes held, 96 more still fit the 4096 limit, while
        // 97 end the transfer.
        if (body.size() + data.size() > MAX_IDENTITY_BYTES) return false;
        body.append(data);
        return true;
    };
    net::HttpResponse response = net::http_request(request);
    // A reply too long for an identity is not Tolvaro's.
    if (response.aborted) return PortHolder::other;
    if (!response.ok) return PortHolder::no_answer;
    if (response.status != 200) return PortHolder::other;
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the
    // is_object test and so counts as another program.
    nlohmann::json identity = nlohmann::json::parse(body, nullptr, false);
    if (!identity.is_object()) return PortHolder::other;
    // The type is checked first because get<std::string>() throws on a value that is not a string.
    auto field = [&](const char* name) {
        auto it = identity.find(name);
        return it != identity.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return field(local_identity::APP_FIELD) == local_identity::APP &&
                   field(local_identity::ROLE_FIELD) == local_identity::ROLE_SERVER
               ? PortHolder::tolvaro
               : PortHolder::other;
}

std::vector<std::string> server_command() { return {runtime_paths::executable_path()}; }

process::Environment server_env() {
    process::Environment env = process::current_environment();
    env[NO_AUTOBROWSER_VARIABLE] = "1";
    return env;
}

process::Environment server_env_with_browser() {
    process::Environment env = process::current_environment();
    env.erase(NO_AUTOBROWSER_VARIABLE);
    return env;
}

std::vector<std::string> engine_command() { return {runtime_paths::executable_path(), "--engine"}; }

process::Environment engine_env() { return process::current_environment(); }

bool spawn_role(const std::vector<std::string>& command, const process::Environment& env, const char* log_file) {
    // Never the starter's own output: its caller may close that at once.
    std::optional<process::OutputFile> output;
    // When the folder or the file cannot be had, `output` stays empty and the null pointer passed
    // below sends the role's output to the null device.
    if (auto dir = runtime_paths::user_data_dir()) output = process::OutputFile::open(process::log_file_path(*dir, log_file));
    return process::spawn_detached(command, runtime_paths::app_root(), env, output ? &*output : nullptr);
}

DictionaryOpen open_dictionary(const std::vector<std::string>& server) {
    switch (port_holder()) {
    case PortHolder::tolvaro: return process::open_browser(WEB_APP_URL) ? DictionaryOpen::opened : DictionaryOpen::no_browser;
    case PortHolder::other: return DictionaryOpen::port_taken;
    case PortHolder::no_answer: break;
    }
    // Reached only after no_answer, so no second server is started against a port that already
    // replies.
    return spawn_role(server, server_env_with_browser(), process::SERVER_LOG_FILE) ? DictionaryOpen::server_starting
                                                                                   : DictionaryOpen::not_started;
}

}  // namespace tolvaro::role_launch
