#pragma once

#include "startup/process_spawn.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tolvaro::server {

inline constexpr const char* ENGINE_HOST = "127.0.0.1";
inline constexpr unsigned short ENGINE_PORT = 51477;
inline constexpr double ENGINE_POKE_TIMEOUT_SECONDS = 1.5;

inline constexpr const char* MESSAGE_ENGINE_ALREADY_RUNNING = "Ekran okuyucu zaten calisiyordu, one getirildi.";
inline constexpr const char* MESSAGE_ENGINE_STARTED = "Ekran okuyucu basariyla baslatildi!";

// The program's own executable with the single argument "--engine".
std::vector<std::string> build_capture_command();
// The application root.
std::string build_capture_cwd();
// A copy of the server's own environment.
process::Environment build_capture_env();

// Starts the capture engine, or brings the running one to the front.
class EngineLauncher {
public:
    struct Outcome {
        bool ok = false;
        std::string message;  // the success message, or the failure's text
    };

    // Poke and start decide as one step under the launch lock, so concurrent
    // requests are handled one after another.
    Outcome launch();

private:
    static bool _capture_app_already_running();

    std::mutex _launch_mutex;
};

}  // namespace tolvaro::server
