#include "hotkey/hotkey_combo.hpp"

namespace tolvaro::hotkey {

bool ComboTracker::feed(const KeyEvent& event) {
    const std::optional<Release> last_release = _last_release;
    _last_release.reset();

    if (!event.pressed) {
        _held.erase(event.code);
        _last_release = Release{event.code, event.time};
        return false;
    }

    // A press of a key already held (auto-repeat as a bare second press)
    // changes nothing, so it cannot complete the combination.
    const bool was_complete = complete();
    _held.emplace(event.code, event.role);
    // Auto-repeat as a release and a press of the same key at the same time:
    // the key never went up, so the press completes nothing either.
    if (last_release && last_release->code == event.code && last_release->time == event.time) return false;
    return !was_complete && complete();
}

bool ComboTracker::complete() const {
    bool ctrl = false, shift = false, s = false;
    for (const auto& [code, role] : _held) {
        switch (role) {
            case KeyRole::ctrl: ctrl = true; break;
            case KeyRole::shift: shift = true; break;
            case KeyRole::s: s = true; break;
            case KeyRole::other: return false;
        }
    }
    return ctrl && shift && s;
}

}  // namespace tolvaro::hotkey
