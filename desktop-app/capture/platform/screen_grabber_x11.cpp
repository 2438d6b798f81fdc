// X11 grabber over xcb: xcb turns a failed request into an error reply, where
// Xlib's default handler would end the process.
#include "capture/screen_grabber.hpp"

#include "capture/screen_capture.hpp"

#include "platform/x11/xcb_handles.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tolvaro::capture {

namespace {

using x11::Connection;
using x11::XcbReply;

// Reads through the pointer unchecked, so callers test for a null error first.
std::string describe(const xcb_generic_error_t* e, const char* what) {
    return std::string(what) + " failed (X error " + std::to_string(e->error_code) + ", major " +
           std::to_string(e->major_code) + ")";
}

class X11Grabber final : public ScreenGrabber {
public:
    // Takes over the connection. The screen must come from that same connection's setup data.
    X11Grabber(xcb_connection_t* connection, xcb_screen_t* screen) : _connection(connection), _screen(screen) {}

    std::optional<CaptureRegion> desktop(std::string* error) override {
        // The setup data keeps the size the server started with; the current
        // geometry follows RandR changes. The root window starts at 0,0.
        xcb_connection_t* c = _connection.get();
        xcb_generic_error_t* raw_error = nullptr;
        // The first call only queues the request, and the reply call waits for the answer. On
        // failure it returns null and may hand back an error, which the caller has to free just
        // like a reply, so each goes into an XcbReply.
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, _screen->root), &raw_error));
        XcbReply<xcb_generic_error_t> geometry_error(raw_error);
        if (!geometry) {
            // Both pointers are null when the connection itself broke, since the server then sent
            // no error to describe.
            if (error) *error = geometry_error ? describe(geometry_error.get(), "GetGeometry") : "GetGeometry failed";
            return std::nullopt;
        }
        return CaptureRegion{.top = 0, .left = 0, .width = geometry->width, .height = geometry->height};
    }

    cv::Mat grab_bgra(int left, int top, int width, int height, std::string* error) override {
        auto fail = [&](std::string why) {
            if (error) *error = std::move(why);
            return cv::Mat();
        };
        if (width <= 0 || height <= 0) return fail("empty rectangle");
        xcb_connection_t* c = _connection.get();

        const std::optional<CaptureRegion> bounds = desktop(error);
        if (!bounds) return cv::Mat();
        // Negative or overhanging coordinates come from a region saved on
        // another monitor layout, or from a settings file edited by hand.
        const CaptureRegion visible =
            clip_region({.top = top, .left = left, .width = width, .height = height}, *bounds);
        if (!visible.is_valid()) return fail("the rectangle lies outside the desktop");
        // After clipping, w and h are no larger than the root window, whose size the protocol
        // sends in 16 bits, so the uint16_t casts below keep their values.
        const int x0 = visible.left, y0 = visible.top, w = visible.width, h = visible.height;
        cv::Mat out(h, w, CV_8UC4);

        xcb_generic_error_t* raw_error = nullptr;
        // Z_PIXMAP delivers whole pixels rather than separate bit planes, and the mask ~0u asks
        // for all planes.
        XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, _screen->root, static_cast<int16_t>(x0),
                          static_cast<int16_t>(y0), static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
            &raw_error));
        XcbReply<xcb_generic_error_t> image_error(raw_error);
        if (!image) return image_error ? fail(describe(image_error.get(), "GetImage")) : fail("GetImage failed");

        const xcb_setup_t* setup = xcb_get_setup(c);
        int bits_per_pixel = 0;
        // The reply gives only the depth. How many bits a pixel of that depth takes in memory
        // stands in the server's format list, and 0 remains if the depth is not listed.
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
            if (it.data->depth == image->depth) bits_per_pixel = it.data->bits_per_pixel;
        // The copy below moves bytes without converting them, so it needs four bytes per pixel,
        // least significant first. Depth 24 stored in 32 bits passes; depth 16 or 30 is refused.
        if ((image->depth != 24 && image->depth != 32) || bits_per_pixel != 32 ||
            setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return fail("unsupported screen format (depth " + std::to_string(image->depth) + ", " +
                        std::to_string(bits_per_pixel) + " bits per pixel)");

        const uint8_t* data = xcb_get_image_data(image.get());
        const int length = xcb_get_image_data_length(image.get());
        // The row length is derived from the reply: 4000 bytes for 10 rows give 400, just enough
        // for a width of 100. A shorter row would make the memcpy below read past its end.
        const std::size_t stride = static_cast<std::size_t>(length) / static_cast<std::size_t>(h);
        if (stride < static_cast<std::size_t>(w) * 4) return fail("short image reply");
        for (int row = 0; row < h; ++row) {
            uint8_t* dst = out.ptr<uint8_t>(row);
            std::memcpy(dst, data + row * stride, static_cast<std::size_t>(w) * 4);
            // Depth 24 leaves the padding byte undefined: make it opaque.
            for (int col = 0; col < w; ++col) dst[col * 4 + 3] = 255;
        }
        return out;
    }

private:
    Connection _connection;
    // Points into the setup data owned by _connection, so it is valid only while that connection
    // is open.
    xcb_screen_t* _screen;
};

}  // namespace

std::unique_ptr<ScreenGrabber> ScreenGrabber::open(std::string* error) {
    // xcb_connect sets this from the display name: ":0.1" gives screen 1.
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    // xcb_connect returns an object even when connecting failed, so the error check is what
    // detects it.
    if (!connection || xcb_connection_has_error(connection.get())) {
        if (error) {
            const char* display = std::getenv("DISPLAY");
            *error = std::string("cannot connect to the X display ") + (display ? display : "(DISPLAY not set)");
        }
        return nullptr;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // rem counts the screens left, including the current one. With one screen and number 1, a
    // single step brings it to 0 and the screen is reported as not found.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        if (error) *error = "X screen " + std::to_string(screen_number) + " not found";
        return nullptr;
    }
    xcb_screen_t* screen = it.data;
    // release() hands the connection to the grabber without closing it, which also keeps the
    // screen pointer valid.
    return std::make_unique<X11Grabber>(connection.release(), screen);
}

}  // namespace tolvaro::capture
