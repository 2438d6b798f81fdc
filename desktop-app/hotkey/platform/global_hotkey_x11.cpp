// X11 listener on the RECORD extension: it observes key events from every
// client without grabbing them, so the focused window keeps Ctrl+Shift+S.
// RECORD wants two connections: the data connection is taken over by
// EnableContext, so the context is made and disabled on the control
// connection, which also reads the keyboard map.
#include "hotkey/global_hotkey.hpp"
#include "hotkey/hotkey_combo.hpp"

#include "common/logging.hpp"
#include "platform/x11/xcb_handles.hpp"

#include <sys/socket.h>
#include <xcb/record.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace tolvaro::hotkey {

namespace {

const logging::Logger LOG("hotkey");

// Reply categories of EnableContext (the RECORD protocol; xcb names none).
constexpr uint8_t CATEGORY_FROM_SERVER = 0;
constexpr uint8_t CATEGORY_START_OF_DATA = 4;
constexpr uint8_t CATEGORY_END_OF_DATA = 5;

constexpr xcb_keysym_t KEYSYM_S_LOWER = 0x0073;
constexpr xcb_keysym_t KEYSYM_S_UPPER = 0x0053;
constexpr xcb_keysym_t KEYSYM_SHIFT_L = 0xffe1;
constexpr xcb_keysym_t KEYSYM_SHIFT_R = 0xffe2;
constexpr xcb_keysym_t KEYSYM_CONTROL_L = 0xffe3;
constexpr xcb_keysym_t KEYSYM_CONTROL_R = 0xffe4;

// How long stop() waits for the server's end of data before it shuts the
// sockets down under the listener, and then for the thread to notice.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
constexpr auto STOP_FORCED = std::chrono::seconds(1);

using x11::Connection;
using x11::XcbReply;

std::string display_name() {
    const char* display = std::getenv("DISPLAY");
    return display && *display ? display : "(DISPLAY is not set)";
}

std::string describe(const xcb_generic_error_t* e, const char* what) {
    return std::string(what) + " failed (X error " + std::to_string(e->error_code) + ")";
}

Connection connect_display(std::string* error) {
    Connection c(xcb_connect(nullptr, nullptr));
    if (!c || xcb_connection_has_error(c.get())) {
        *error = "cannot open display " + display_name();
        return nullptr;
    }
    return c;
}

KeyRole role_of(xcb_keysym_t sym) {
    switch (sym) {
        case KEYSYM_CONTROL_L:
        case KEYSYM_CONTROL_R: return KeyRole::ctrl;
        case KEYSYM_SHIFT_L:
        case KEYSYM_SHIFT_R: return KeyRole::shift;
        case KEYSYM_S_LOWER:
        case KEYSYM_S_UPPER: return KeyRole::s;
        default: return KeyRole::other;
    }
}

using KeyRoles = std::array<KeyRole, 256>;

// Every column of a key counts, not only the first group's: with a
// non-Latin layout first, the Latin letters sit in a later group.
bool read_key_roles(xcb_connection_t* c, KeyRoles* roles, std::string* error) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_keycode_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), &raw_error));
    XcbReply<xcb_generic_error_t> mapping_error(raw_error);
    if (!mapping) {
        *error = mapping_error ? describe(mapping_error.get(), "GetKeyboardMapping") : "GetKeyboardMapping failed";
        return false;
    }
    const int per_key = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    roles->fill(KeyRole::other);
    for (int i = 0; per_key > 0 && (i + 1) * per_key <= length; ++i) {
        for (int column = 0; column < per_key; ++column) {
            const KeyRole role = role_of(syms[i * per_key + column]);
            if (role != KeyRole::other) {
                (*roles)[static_cast<std::size_t>(first + i) & 0xff] = role;
                break;
            }
        }
    }
    return true;
}

class X11Hotkey final : public GlobalHotkey {
public:
    X11Hotkey(Callback on_trigger, Connection control, Connection data, xcb_record_context_t context,
              xcb_record_enable_context_cookie_t enabled, const KeyRoles& roles)
        : _on_trigger(std::move(on_trigger)),
          _control(std::move(control)),
          _data(std::move(data)),
          _context(context),
          _enabled(enabled),
          _roles(roles),
          _finished(_done.get_future()) {
        _thread = std::thread([this] { run(); });
    }

    ~X11Hotkey() override { stop(); }

    void stop() override {
        std::lock_guard lock(_stop_mutex);
        if (_stopped) return;
        _stopped = true;
        _stopping = true;

        // A loop that ended by itself lost its server: writing to it could
        // only fail, and closing the connection frees the context anyway.
        bool release_context = _finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        // Unchecked: waiting for the reply would hang on a server that no
        // longer answers; the end of data below is the confirmation.
        if (release_context) {
            xcb_record_disable_context(_control.get(), _context);
            xcb_flush(_control.get());
        }

        // The server's end of data ends the loop; a server that no longer
        // answers must not hold the caller, so the sockets are shut under it.
        if (_finished.wait_for(STOP_GRACE) != std::future_status::ready) {
            LOG.warning("the X server did not end the key recording; closing its connections");
            ::shutdown(xcb_get_file_descriptor(_data.get()), SHUT_RDWR);
            ::shutdown(xcb_get_file_descriptor(_control.get()), SHUT_RDWR);
            release_context = false;
            if (_finished.wait_for(STOP_FORCED) != std::future_status::ready)
                LOG.error("the hot-key listener is still inside its callback");
        }
        _thread.join();
        if (release_context) {
            xcb_record_free_context(_control.get(), _context);
            xcb_flush(_control.get());
        }
        LOG.info("hot-key stopped");
    }

private:
    void run() {
        for (;;) {
            xcb_generic_error_t* raw_error = nullptr;
            XcbReply<xcb_record_enable_context_reply_t> reply(
                xcb_record_enable_context_reply(_data.get(), _enabled, &raw_error));
            XcbReply<xcb_generic_error_t> reply_error(raw_error);
            if (!reply) {
                if (!_stopping) {
                    LOG.error(reply_error ? describe(reply_error.get(), "EnableContext")
                                          : "the connection to the X server was lost; the hot-key is off");
                }
                break;
            }
            if (reply->category == CATEGORY_END_OF_DATA) {
                // A server shutting down ends every recording by itself.
                if (!_stopping) LOG.error("the X server ended the key recording; the hot-key is off");
                break;
            }
            if (reply->category == CATEGORY_FROM_SERVER)
                handle(xcb_record_enable_context_data(reply.get()),
                       static_cast<std::size_t>(xcb_record_enable_context_data_length(reply.get())));
        }
        _done.set_value();
    }

    // Recorded server data: whole core events of 32 bytes each (generic
    // events are longer; none are asked for, but their length is honoured).
    void handle(const uint8_t* bytes, std::size_t length) {
        // Not sizeof(xcb_generic_event_t): xcb appends a field of its own.
        constexpr std::size_t EVENT_SIZE = 32;
        for (std::size_t at = 0; at + EVENT_SIZE <= length;) {
            const auto* event = reinterpret_cast<const xcb_generic_event_t*>(bytes + at);
            const uint8_t type = event->response_type & 0x7f;
            std::size_t size = EVENT_SIZE;
            if (type == XCB_GE_GENERIC)
                size += 4 * static_cast<std::size_t>(reinterpret_cast<const xcb_ge_generic_event_t*>(event)->length);

            if (type == XCB_MAPPING_NOTIFY) {
                const auto* notify = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
                // Each client without XKB (ours among them) gets its own copy
                // of one change: read the map once, when the next key needs it.
                if (notify->request == XCB_MAPPING_KEYBOARD) _roles_stale = true;
            } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
                on_key(key->detail, type == XCB_KEY_PRESS, key->time);
            }
            at += size;
        }
    }

    void on_key(xcb_keycode_t code, bool pressed, xcb_timestamp_t time) {
        if (_roles_stale) {
            _roles_stale = false;
            std::string error;
            if (read_key_roles(_control.get(), &_roles, &error))
                LOG.debug("keyboard map changed; key codes read again");
            else
                LOG.error("reading the changed keyboard map: " + error);
            // The control connection's own copies would pile up unread.
            while (XcbReply<xcb_generic_event_t> queued{xcb_poll_for_event(_control.get())}) {
            }
        }
        if (!_tracker.feed({_roles[code], pressed, code, time})) return;
        _deliver_trigger(_on_trigger);
    }

    Callback _on_trigger;
    Connection _control;
    Connection _data;
    xcb_record_context_t _context;
    xcb_record_enable_context_cookie_t _enabled;

    // Listener thread only.
    KeyRoles _roles;
    bool _roles_stale = false;
    ComboTracker _tracker;

    std::promise<void> _done;
    std::future<void> _finished;
    std::atomic<bool> _stopping{false};
    std::mutex _stop_mutex;
    bool _stopped = false;
    std::thread _thread;
};

}  // namespace

std::unique_ptr<GlobalHotkey> GlobalHotkey::start(Callback on_trigger, std::string* error) {
    std::string why;
    auto fail = [&]() -> std::unique_ptr<GlobalHotkey> {
        LOG.error("global hot-key unavailable: " + why);
        if (error) *error = why;
        return nullptr;
    };

    Connection control = connect_display(&why);
    if (!control) return fail();
    const xcb_query_extension_reply_t* record = xcb_get_extension_data(control.get(), &xcb_record_id);
    if (!record || !record->present) {
        why = "the X server has no RECORD extension";
        return fail();
    }
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_record_query_version_reply_t> version(xcb_record_query_version_reply(
        control.get(), xcb_record_query_version(control.get(), XCB_RECORD_MAJOR_VERSION, XCB_RECORD_MINOR_VERSION),
        &raw_error));
    XcbReply<xcb_generic_error_t> version_error(raw_error);
    if (!version) {
        why = version_error ? describe(version_error.get(), "RECORD QueryVersion") : "RECORD QueryVersion failed";
        return fail();
    }

    KeyRoles roles{};
    if (!read_key_roles(control.get(), &roles, &why)) return fail();

    Connection data = connect_display(&why);
    if (!data) return fail();

    // Key events as the devices produce them, and the MappingNotify every
    // client gets, in one ordered stream: a key pressed after a remap is read
    // with the new map.
    xcb_record_range_t range{};
    range.device_events.first = XCB_KEY_PRESS;
    range.device_events.last = XCB_KEY_RELEASE;
    range.delivered_events.first = XCB_MAPPING_NOTIFY;
    range.delivered_events.last = XCB_MAPPING_NOTIFY;
    const xcb_record_client_spec_t clients = XCB_RECORD_CS_ALL_CLIENTS;
    const xcb_record_context_t context = xcb_generate_id(control.get());
    XcbReply<xcb_generic_error_t> create_error(xcb_request_check(
        control.get(), xcb_record_create_context_checked(control.get(), context, 0, 1, 1, &clients, &range)));
    if (create_error) {
        why = describe(create_error.get(), "RECORD CreateContext");
        return fail();
    }

    // Enabled here rather than on the thread, so a stop() right after start()
    // always finds the context enabled and its DisableContext ends the loop.
    const xcb_record_enable_context_cookie_t enabled = xcb_record_enable_context(data.get(), context);
    raw_error = nullptr;
    XcbReply<xcb_record_enable_context_reply_t> first(
        xcb_record_enable_context_reply(data.get(), enabled, &raw_error));
    XcbReply<xcb_generic_error_t> enable_error(raw_error);
    if (!first || first->category != CATEGORY_START_OF_DATA) {
        why = enable_error ? describe(enable_error.get(), "RECORD EnableContext") : "RECORD EnableContext failed";
        xcb_record_free_context(control.get(), context);
        xcb_flush(control.get());
        return fail();
    }

    LOG.info("observing Ctrl+Shift+S on " + display_name() + " through RECORD");
    return std::make_unique<X11Hotkey>(std::move(on_trigger), std::move(control), std::move(data), context, enabled,
                                       roles);
}

}  // namespace tolvaro::hotkey
