#include "roles/engine/engine_role.hpp"

#include "common/logging.hpp"
#include "startup/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tolvaro::engine {
namespace {

const logging::Logger LOG("main");
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(500);

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested = true; }

}  // namespace

// Until the capture windows exist, the engine holds the single-instance lock,
// answers pokes on its poll interval and lives until it is ended, so that
// every launch path can already be exercised end to end.
int run(const std::vector<std::string>&) {
    auto lock = single_instance::try_acquire_lock();
    if (!lock) {
        LOG.info("Baska bir ornek zaten calisiyor, onu one getirip cikiliyor.");
        single_instance::signal_existing_instance();
        return 0;
    }
    std::signal(SIGTERM, request_stop);
    std::signal(SIGINT, request_stop);
    LOG.info("Tolvaro ekran okuyucu hazir.");
    while (!stop_requested) {
        std::this_thread::sleep_for(POLL_INTERVAL);
        // One pending connection per tick; its bytes are never read.
        if (net::Socket poke = lock->accept(); poke.valid()) {
            poke.close();
            LOG.info("Baska bir baslatma istegi algilandi, panel one getiriliyor.");
        }
    }
    return 0;
}

}  // namespace tolvaro::engine
