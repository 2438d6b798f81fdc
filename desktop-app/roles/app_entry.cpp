#include "roles/app_entry.hpp"

#include "roles/engine/engine_role.hpp"
#include "roles/launcher/protocol_launcher.hpp"
#include "roles/server/server.hpp"

#include <algorithm>

namespace tolvaro::app_entry {

Role choose_role(const std::vector<std::string>& args) {
    auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    if (has("--engine")) return Role::engine;
    if (has("--protocol")) return Role::launcher;
    return Role::server;
}

int main(const std::vector<std::string>& args) {
    switch (choose_role(args)) {
    case Role::engine:
        return engine::run(args);
    case Role::launcher:
        protocol_launcher::run();
        return 0;
    case Role::server:
        break;
    }
    return server::run();
}

}  // namespace tolvaro::app_entry
