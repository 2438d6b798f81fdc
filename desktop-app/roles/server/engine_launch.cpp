#include "roles/server/engine_launch.hpp"

#include "net/socket.hpp"
#include "startup/runtime_paths.hpp"

namespace tolvaro::server {

std::vector<std::string> build_capture_command() { return {runtime_paths::executable_path(), "--engine"}; }

std::string build_capture_cwd() { return runtime_paths::app_root(); }

process::Environment build_capture_env() { return process::current_environment(); }

bool EngineLauncher::_capture_app_already_running() {
    return net::send_oneshot(ENGINE_HOST, ENGINE_PORT, "show\n", ENGINE_POKE_TIMEOUT_SECONDS);
}

EngineLauncher::Outcome EngineLauncher::launch() {
    std::lock_guard lock(_launch_mutex);
    if (_capture_app_already_running()) return {true, MESSAGE_ENGINE_ALREADY_RUNNING};
    std::string error;
    if (!process::spawn_detached(build_capture_command(), build_capture_cwd(), build_capture_env(), &error))
        return {false, error.empty() ? "cannot start the capture engine" : error};
    return {true, MESSAGE_ENGINE_STARTED};
}

}  // namespace tolvaro::server
