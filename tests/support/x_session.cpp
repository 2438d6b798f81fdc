/*
 * Runs a private X desktop for tests and shows pictures on it at exact positions. The session
 * starts Xvfb, learns its display number from the log, and only then starts the window manager and
 * tray, which need that number in their environment. Later queries run command-line tools against
 * the same display and read their output from files in the session's folder. The picture window
 * instead talks to the server over its own xcb connection, so it has to be created after the
 * session is up.
 */
#include "support/x_session.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tolvaro::testing {
namespace {

std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

}  // namespace

XSession::XSession() : XSession(Options{}) {}

// Each stage waits for the one before it. A stage that times out returns early with _ok still
// false, and what was already started is ended by the destructor.
XSession::XSession(Options options) : _options(options) {
    if (_options.tray) _options.window_manager = true;
    _dir = make_temp_dir("tolvaro-xsession");
    const std::string xvfb_log = _dir + "/xvfb.log";
    // -displayfd picks a free display and writes its number to stdout.
    _xvfb = ChildProcess({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                          std::to_string(_options.width) + "x" + std::to_string(_options.height) + "x24",
                          "-noreset", "-nolisten", "tcp"},
                         {}, "", xvfb_log);
    // Its stderr shares the log, so look for a line of digits alone.
    wait_until(
        [&] {
            std::istringstream lines(read_file(xvfb_log));
            for (std::string line; std::getline(lines, line);) {
                // The empty line is ruled out separately because all_of holds for an empty range.
                // A line "12" gives the display ":12".
                if (line.empty() || !std::all_of(line.begin(), line.end(),
                                                 [](unsigned char ch) { return std::isdigit(ch); }))
                    continue;
                _display = ":" + line;
                return true;
            }
            return false;
        },
        std::chrono::seconds(60));
    if (_display.empty()) return;

    if (_options.window_manager) {
        _wm = ChildProcess({"/usr/bin/openbox", "--sm-disable"}, env(), _dir, _dir + "/openbox.log");
        // openbox announces itself on the root window once it manages the screen.
        if (!wait_until(
                [&] {
                    std::string out;
                    run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out);
                    return out.find("window id") != std::string::npos;
                },
                std::chrono::seconds(30)))
            return;
    }
    if (_options.tray) {
        _tray = ChildProcess({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                              "--width", "200", "--height", "32", "--SetDockType", "true", "--transparent", "false"},
                             env(), _dir, _dir + "/trayer.log");
        // The tray host owns the _NET_SYSTEM_TRAY_S0 selection.
        if (!wait_until(
                [&] {
                    std::string out;
                    run({"/usr/bin/xdotool", "search", "--classname", "trayer"}, &out);
                    return !trim(out).empty();
                },
                std::chrono::seconds(30)))
            return;
    }
    _ok = true;
}

// The clients end before the server they are connected to, and the folder goes last because their
// logs are in it. The error code keeps a failed removal from throwing out of the destructor.
XSession::~XSession() {
    _tray.terminate();
    _wm.terminate();
    _xvfb.terminate();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
}

int XSession::run(const std::vector<std::string>& argv, std::string* output,
                  std::chrono::milliseconds timeout) const {
    // Shared by all sessions and raised on each call, so a run nested in a polling loop does not
    // reuse an earlier log name.
    static int counter = 0;
    const std::string log = _dir + "/run-" + std::to_string(++counter) + ".out";
    ChildProcess p(argv, env(), "", output ? log : "");
    int status = p.wait(timeout);
    // Read even after a time-out, so the caller gets what was printed up to then. The child itself
    // is ended when p goes out of scope.
    if (output) {
        *output = read_file(log);
        std::remove(log.c_str());
    }
    return status;
}

int XSession::xdotool(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, output);
}

std::string XSession::focused_window() const {
    std::string out;
    if (xdotool({"getwindowfocus"}, &out) != 0) return "";
    return trim(out);
}

// Searches again until a visible window matches. The time limit is checked between searches, so
// one already running is not cut short by it.
std::string XSession::wait_for_window(const std::string& name_regex, std::chrono::milliseconds timeout) const {
    std::string id;
    wait_until(
        [&] {
            std::string out;
            if (xdotool({"search", "--onlyvisible", "--name", name_regex}, &out) != 0) return false;
            std::istringstream lines(out);
            std::string line;
            // Of several matches, only the id on the first line is used.
            if (!std::getline(lines, line) || trim(line).empty()) return false;
            id = trim(line);
            return true;
        },
        timeout);
    return id;
}

bool XSession::screenshot(const std::string& png_path, const std::string& window_id) const {
    // ImageMagick's import reads the window straight from the server.
    return run({"/usr/bin/import", "-window", window_id.empty() ? "root" : window_id, png_path}) == 0;
}

// The connection and the ids of what it created on the server. A window of 0 means that creation
// was never reached.
struct ImageWindow::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_window_t window = 0;
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;
    int width = 0, height = 0;

    // Uploads the picture into the pixmap in bands of rows, then makes the window show it. Bands
    // keep each request below the core protocol's limit of 262140 bytes: at 1920 columns a row
    // takes 7680 bytes, so 26 rows (199680 bytes) go at once, and 1080 rows need 42 requests, the
    // last with 14 rows.
    void put(const cv::Mat& bgr) {
        // 24-bit TrueColor ZPixmaps are 32 bits per pixel: B, G, R, unused.
        const int rows_per_request = std::max(1, 200000 / (bgr.cols * 4));
        for (int y0 = 0; y0 < bgr.rows; y0 += rows_per_request) {
            // The last band may be shorter; without the limit, rows past the end of the picture
            // would be read.
            const int rows = std::min(rows_per_request, bgr.rows - y0);
            std::vector<std::uint8_t> data(static_cast<std::size_t>(rows) * bgr.cols * 4);
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < bgr.cols; ++c) {
                    // The source row counts from the top of the picture, the target row from the
                    // top of the band.
                    const auto& px = bgr.at<cv::Vec3b>(y0 + r, c);
                    std::uint8_t* out = &data[(static_cast<std::size_t>(r) * bgr.cols + c) * 4];
                    out[0] = px[0];
                    out[1] = px[1];
                    out[2] = px[2];
                    out[3] = 0;
                }
            // The band lands at row y0 of the pixmap. Depth 24 has to equal the pixmap's depth,
            // which is the root's; the session starts its screen with 24 bits.
            xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(bgr.cols),
                          static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, 24,
                          static_cast<std::uint32_t>(data.size()), data.data());
        }
        // The picture is the window's background: the server repaints it
        // itself whenever the window is exposed.
        xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXMAP, &pixmap);
        // A new background alone does not change what is on screen. Width and height 0 mean up to
        // the window's edges, so the whole window is repainted.
        xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
        sync();
    }
    void sync() {
        // A round trip: everything above has reached the server.
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
};

// Returns early when the connection fails, leaving window at 0 so that ok() is false. Otherwise
// the window comes first, since the pixmap is created against it, and the graphics context against
// the pixmap.
ImageWindow::ImageWindow(const XSession& session, const cv::Mat& bgr, int x, int y) : _impl(std::make_unique<Impl>()) {
    _impl->conn = xcb_connect(session.display().c_str(), nullptr);
    if (xcb_connection_has_error(_impl->conn)) return;
    _impl->screen = xcb_setup_roots_iterator(xcb_get_setup(_impl->conn)).data;
    _impl->width = bgr.cols;
    _impl->height = bgr.rows;
    _impl->window = xcb_generate_id(_impl->conn);
    // Values follow the order of the mask bits: background pixel 0, then override-redirect 1.
    uint32_t values[] = {0, 1};
    xcb_create_window(_impl->conn, XCB_COPY_FROM_PARENT, _impl->window, _impl->screen->root,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(bgr.cols),
                      static_cast<uint16_t>(bgr.rows), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, _impl->screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    _impl->pixmap = xcb_generate_id(_impl->conn);
    xcb_create_pixmap(_impl->conn, _impl->screen->root_depth, _impl->pixmap, _impl->window,
                      static_cast<uint16_t>(bgr.cols), static_cast<uint16_t>(bgr.rows));
    _impl->gc = xcb_generate_id(_impl->conn);
    xcb_create_gc(_impl->conn, _impl->gc, _impl->pixmap, 0, nullptr);
    xcb_map_window(_impl->conn, _impl->window);
    // Also waits for the server, so the requests above have been processed when the constructor
    // returns.
    _impl->put(bgr);
}

ImageWindow::~ImageWindow() {
    // Closing the connection also makes the server free the window, pixmap and graphics context. A
    // connection that failed to open still has to be released this way.
    if (_impl->conn) xcb_disconnect(_impl->conn);
}

bool ImageWindow::ok() const { return _impl->conn && !xcb_connection_has_error(_impl->conn) && _impl->window; }

// The pixmap keeps the size it was created with, so the new picture must match it. Nothing happens
// when the window is not ok.
void ImageWindow::replace(const cv::Mat& bgr) {
    if (ok()) _impl->put(bgr);
}

}  // namespace tolvaro::testing
