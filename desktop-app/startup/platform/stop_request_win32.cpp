/*
 * Runs the given handler at the first Ctrl+C, Ctrl+Break, console close or shutdown event; later
 * ones are swallowed without calling it again.
 */
#include "startup/stop_request.hpp"

#include <windows.h>

#include <atomic>
#include <utility>

namespace tolvaro::process {
namespace {

std::function<void()> stop_handler;
std::atomic<bool> stop_seen{false};

// Windows calls this on a thread of its own.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (!stop_seen.exchange(true) && stop_handler) stop_handler();
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void on_stop_request(std::function<void()> handler) {
    // Stored before the callback is registered, because an event may then arrive on another thread
    // at once.
    stop_handler = std::move(handler);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace tolvaro::process
