// Windows listener on a low-level keyboard hook: it sees every key before any
// window does and passes each one on, so the focused application keeps
// Ctrl+Shift+S (RegisterHotKey would take it away). The hook procedure runs
// on the thread that installed it, inside that thread's message loop.
#include "hotkey/global_hotkey.hpp"
#include "hotkey/hotkey_combo.hpp"

#include "common/logging.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tolvaro::hotkey {

namespace {

const logging::Logger LOG("hotkey");

struct HookDeleter {
    void operator()(HHOOK hook) const { UnhookWindowsHookEx(hook); }
};
using Hook = std::unique_ptr<std::remove_pointer_t<HHOOK>, HookDeleter>;

std::string last_error(const char* what) {
    return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

KeyRole role_of(DWORD virtual_key) {
    switch (virtual_key) {
        case VK_CONTROL:
        case VK_LCONTROL:
        case VK_RCONTROL: return KeyRole::ctrl;
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT: return KeyRole::shift;
        case 'S': return KeyRole::s;
        default: return KeyRole::other;
    }
}

// Injected input may name a modifier by its generic key and let it go by its
// left-hand one (or the reverse): one code for both keeps each press paired
// with its release.
DWORD key_code(DWORD virtual_key) {
    if (virtual_key == VK_CONTROL) return VK_LCONTROL;
    if (virtual_key == VK_SHIFT) return VK_LSHIFT;
    return virtual_key;
}

class Win32Hotkey;
// A hook procedure gets no context of its own; it only ever runs on the
// listener thread, which this names.
thread_local Win32Hotkey* t_listener = nullptr;

class Win32Hotkey final : public GlobalHotkey {
public:
    explicit Win32Hotkey(Callback on_trigger) : _on_trigger(std::move(on_trigger)) {}
    ~Win32Hotkey() override { stop(); }

    // Starts the listener thread and waits until its hook is in place.
    // Empty on success, else why it failed (the thread has ended then).
    std::string begin() {
        std::promise<std::string> installed;
        std::future<std::string> result = installed.get_future();
        _thread = std::thread([this, installed = std::move(installed)]() mutable { run(installed); });
        std::string error = result.get();
        if (!error.empty()) _thread.join();
        return error;
    }

    void stop() override {
        std::lock_guard lock(_stop_mutex);
        if (!_thread.joinable()) return;
        // The queue exists before the hook does (see run), so the post lands.
        if (!PostThreadMessageW(_thread_id, WM_QUIT, 0, 0))
            LOG.error("stopping the hot-key: " + last_error("PostThreadMessage"));
        _thread.join();
        LOG.info("hot-key stopped");
    }

private:
    void run(std::promise<std::string>& installed) {
        MSG message;
        // Creates this thread's message queue, so a WM_QUIT posted by stop()
        // at any time after start() returned is kept.
        PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        _thread_id = GetCurrentThreadId();
        t_listener = this;
        Hook hook(SetWindowsHookExW(WH_KEYBOARD_LL, &Win32Hotkey::hook_proc, GetModuleHandleW(nullptr), 0));
        if (!hook) {
            t_listener = nullptr;
            installed.set_value(last_error("installing the keyboard hook: SetWindowsHookEx"));
            return;
        }
        installed.set_value("");

        BOOL got;
        while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) DispatchMessageW(&message);
        if (got < 0) LOG.error("the hot-key message loop ended: " + last_error("GetMessage"));
        t_listener = nullptr;
    }

    // Must return quickly: Windows drops a low-level hook that keeps the
    // keyboard waiting.
    static LRESULT CALLBACK hook_proc(int code, WPARAM wparam, LPARAM lparam) {
        if (code == HC_ACTION && t_listener) {
            const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
            const bool pressed = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
            const bool released = wparam == WM_KEYUP || wparam == WM_SYSKEYUP;
            if (pressed || released) t_listener->on_key(key->vkCode, pressed, key->time);
        }
        // Every key goes on to the other hooks and to the focused window.
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    void on_key(DWORD virtual_key, bool pressed, DWORD time) {
        if (!_tracker.feed({role_of(virtual_key), pressed, key_code(virtual_key), time})) return;
        _deliver_trigger(_on_trigger);
    }

    Callback _on_trigger;
    ComboTracker _tracker;  // listener thread only
    DWORD _thread_id = 0;
    std::mutex _stop_mutex;
    std::thread _thread;
};

}  // namespace

std::unique_ptr<GlobalHotkey> GlobalHotkey::start(Callback on_trigger, std::string* error) {
    auto hotkey = std::make_unique<Win32Hotkey>(std::move(on_trigger));
    const std::string why = hotkey->begin();
    if (!why.empty()) {
        LOG.error("global hot-key unavailable: " + why);
        if (error) *error = why;
        return nullptr;
    }
    LOG.info("observing Ctrl+Shift+S through a low-level keyboard hook");
    return hotkey;
}

}  // namespace tolvaro::hotkey
