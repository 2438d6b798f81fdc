#include "roles/server/engine_launch.hpp"

#include "roles/server/tolvaro_handler.hpp"
#include "startup/process_spawn.hpp"
#include "startup/role_launch.hpp"
#include "startup/runtime_paths.hpp"
#include "startup/single_instance.hpp"

#include <optional>

namespace tolvaro::server {
namespace {

// The engine writes into its own log file, never into the server's output,
// which may be a console or a pipe that is gone. Without the file the engine
// still starts, its output discarded.
std::optional<process::OutputFile> engine_output() {
    std::string why;
    if (auto dir = runtime_paths::user_data_dir(&why)) {
        if (auto file = process::OutputFile::open(process::log_file_path(*dir, process::ENGINE_LOG_FILE),
                                                  process::LOG_FILE_MAX_BYTES, &why))
            return file;
    }
    print_line("Engine log file unavailable, its output is discarded: " + why);
    return std::nullopt;
}

}  // namespace

bool EngineLauncher::_capture_app_already_running() {
    return single_instance::signal_existing_instance(ENGINE_POKE_TIMEOUT_SECONDS);
}

EngineLauncher::Outcome EngineLauncher::launch() {
    std::lock_guard lock(_launch_mutex);
    if (_capture_app_already_running()) return {true, MESSAGE_ENGINE_ALREADY_RUNNING};
    std::string error;
    auto output = engine_output();
    // The same command and environment as the launcher's direct start.
    if (!process::spawn_detached(role_launch::engine_command(), runtime_paths::app_root(),
                                 role_launch::engine_env(), output ? &*output : nullptr, &error))
        return {false, error.empty() ? MESSAGE_ENGINE_NOT_STARTED : error};
    return {true, MESSAGE_ENGINE_STARTED};
}

}  // namespace tolvaro::server
