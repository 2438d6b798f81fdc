#include "roles/app_entry.hpp"

#include "roles/engine/engine_role.hpp"
#include "roles/launcher/protocol_launcher.hpp"
#include "roles/server/server.hpp"
#include "startup/process_spawn.hpp"
#include "startup/runtime_paths.hpp"

#include <algorithm>

namespace tolvaro::app_entry {
namespace {

// A role that Tolvaro started writes into the log file that its starter
// handed over: keep that file bounded while the role runs. A role started
// from a terminal, or with any other output, is left as it is.
void bound_started_role_output(const char* log_file) {
    if (auto dir = runtime_paths::user_data_dir())
        process::keep_output_file_bounded(process::log_file_path(*dir, log_file));
}

}  // namespace

Role choose_role(const std::vector<std::string>& args) {
    auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    if (has("--engine")) return Role::engine;
    if (has("--protocol")) return Role::launcher;
    return Role::server;
}

int main(const std::vector<std::string>& args) {
    // First of all: a reader of our output that went away must not end a role.
    process::ignore_broken_pipes();
    switch (choose_role(args)) {
    case Role::engine:
        bound_started_role_output(process::ENGINE_LOG_FILE);
        return engine::run(args);
    case Role::launcher:
        return protocol_launcher::run();
    case Role::server:
        break;
    }
    bound_started_role_output(process::SERVER_LOG_FILE);
    return server::run();
}

}  // namespace tolvaro::app_entry
