/*
 * Holds the part of the hot key that needs no platform code: running the callback for one press
 * and logging what it throws.
 */
#include "hotkey/global_hotkey.hpp"

#include "common/logging.hpp"

#include <exception>

namespace tolvaro::hotkey {
namespace {

const logging::Logger LOG("hotkey");

}  // namespace

GlobalHotkey::~GlobalHotkey() = default;

void GlobalHotkey::_deliver_trigger(const Callback& on_trigger) {
    LOG.info("Ctrl+Shift+S pressed");
    try {
        // An exception that escaped the listener's thread would end the whole process.
        on_trigger();
    } catch (const std::exception& e) {
        LOG.error(std::string("hot-key callback failed: ") + e.what());
    } catch (...) {
        LOG.error("hot-key callback failed");
    }
}

}  // namespace tolvaro::hotkey
