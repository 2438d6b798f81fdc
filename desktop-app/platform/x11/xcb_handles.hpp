#pragma once

// Owners for xcb's C handles, shared by the X11 forms of the platform
// services: replies and errors are malloc'd by xcb, connections disconnect.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace tolvaro::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

}  // namespace tolvaro::x11
