#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tolvaro::hotkey {

// Ctrl+Shift+S observed system-wide without taking it: the focused
// application still receives the keys. One implementation per OS.
class GlobalHotkey {
public:
    // Runs on the listener's own thread, once per press of the combination.
    // It must return quickly and must not call stop() or destroy this object:
    // the caller only posts a queued call to its own thread from it.
    using Callback = std::function<void()>;

    // Stops and releases everything.
    virtual ~GlobalHotkey();
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    // Starts observing Ctrl+Shift+S on a thread of its own; nothing, with
    // `error` set (a short English text), when it cannot.
    static std::unique_ptr<GlobalHotkey> start(Callback on_trigger, std::string* error);

    // Idempotent and bounded (never hangs); callable from the UI thread.
    // No callback runs once it has returned.
    virtual void stop() = 0;

protected:
    GlobalHotkey() = default;

    // Runs the callback for one press, on the listener's thread; a failure
    // inside it is logged and never ends the listener.
    static void _deliver_trigger(const Callback& on_trigger);
};

}  // namespace tolvaro::hotkey
