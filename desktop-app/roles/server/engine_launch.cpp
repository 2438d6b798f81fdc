#include "roles/server/engine_launch.hpp"

#include "roles/launcher/protocol_launcher.hpp"
#include "startup/process_spawn.hpp"
#include "startup/runtime_paths.hpp"
#include "startup/single_instance.hpp"

namespace tolvaro::server {

bool EngineLauncher::_capture_app_already_running() {
    return single_instance::signal_existing_instance(ENGINE_POKE_TIMEOUT_SECONDS);
}

EngineLauncher::Outcome EngineLauncher::launch() {
    std::lock_guard lock(_launch_mutex);
    if (_capture_app_already_running()) return {true, MESSAGE_ENGINE_ALREADY_RUNNING};
    std::string error;
    // The same command and environment as the launcher's direct start.
    if (!process::spawn_detached(protocol_launcher::_build_capture_command(), runtime_paths::app_root(),
                                 protocol_launcher::_build_capture_env(), &error))
        return {false, error.empty() ? "cannot start the capture engine" : error};
    return {true, MESSAGE_ENGINE_STARTED};
}

}  // namespace tolvaro::server
