#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace tolvaro::hotkey {

// What a physical key means to the combination, from the current keyboard map.
enum class KeyRole { ctrl, shift, s, other };

struct KeyEvent {
    KeyRole role;
    bool pressed;   // false: released
    uint32_t code;  // the platform's key code: tells the two Ctrls apart
    uint32_t time;  // the platform's event time in milliseconds
};

// Ctrl+Shift+S as a state machine over key events, free of any platform.
// Either Ctrl and either Shift count; the combination triggers when it becomes
// complete on a press (its last key going down, in any order) while no other
// key is held. Auto-repeat never triggers again, whether it arrives as a
// second press or as a release and press with the same time stamp.
class ComboTracker {
public:
    // True when this event triggers the combination.
    bool feed(const KeyEvent& event);

private:
    bool complete() const;

    // Held keys by code, with the role they had when pressed, so a release
    // after a keyboard-map change still lets go of the right role.
    std::map<uint32_t, KeyRole> _held;
    struct Release {
        uint32_t code;
        uint32_t time;
    };
    // The event just before, when it was a release: half of a possible
    // repeat pair.
    std::optional<Release> _last_release;
};

}  // namespace tolvaro::hotkey
