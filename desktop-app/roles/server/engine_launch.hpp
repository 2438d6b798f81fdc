#pragma once

#include <mutex>
#include <string>

namespace tolvaro::server {

inline constexpr double ENGINE_POKE_TIMEOUT_SECONDS = 1.5;

inline constexpr const char* MESSAGE_ENGINE_ALREADY_RUNNING = "Ekran okuyucu zaten çalışıyordu, öne getirildi.";
inline constexpr const char* MESSAGE_ENGINE_STARTED = "Ekran okuyucu başarıyla başlatıldı!";
// The reason of a failed start when the system gives none; the web app puts it after its own lead.
inline constexpr const char* MESSAGE_ENGINE_NOT_STARTED = "program çalıştırılamadı";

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
