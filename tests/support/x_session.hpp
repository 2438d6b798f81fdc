#pragma once

#include "support/test_process.hpp"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvaro::testing {

// A private X desktop for one test: Xvfb on a display number it picks itself
// (-displayfd), optionally with openbox as the window manager and trayer as
// the system-tray host. Everything it started ends with it.
class XSession {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        bool window_manager = false;  // openbox
        bool tray = false;            // trayer (implies the window manager)
    };

    XSession();
    explicit XSession(Options options);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // The display, the window manager and the tray host all came up.
    bool ok() const { return _ok; }
    const std::string& display() const { return _display; }
    // {"DISPLAY": display()}, for ChildProcess environments.
    std::map<std::string, std::string> env() const { return {{"DISPLAY", _display}}; }
    // A folder of this session's own for logs and files, removed with it.
    const std::string& dir() const { return _dir; }

    // Runs a program on this display and waits for it; its exit status, or -1
    // when it did not end within `timeout`. Standard output and error go to
    // `output` when given.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr,
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // `xdotool args...` on this display.
    int xdotool(const std::vector<std::string>& args, std::string* output = nullptr) const;

    // The focused window's id ("" when none), via xdotool.
    std::string focused_window() const;
    // The first visible window whose name matches `name_regex` ("" when none
    // appeared within `timeout`).
    std::string wait_for_window(const std::string& name_regex,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // A PNG of the whole screen, or of one window (id as xdotool prints it).
    bool screenshot(const std::string& png_path, const std::string& window_id = "") const;

private:
    Options _options;
    bool _ok = false;
    std::string _dir;
    std::string _display;
    ChildProcess _xvfb;
    ChildProcess _wm;
    ChildProcess _tray;
};

// A picture shown at an exact place of the screen while it lives: an
// override-redirect window (no window manager moves or decorates it).
class ImageWindow {
public:
    // `bgr`: 8-bit, 3 channels.
    ImageWindow(const XSession& session, const cv::Mat& bgr, int x, int y);
    ~ImageWindow();
    ImageWindow(const ImageWindow&) = delete;
    ImageWindow& operator=(const ImageWindow&) = delete;

    bool ok() const;
    // Shows another picture of the same size in the same place.
    void replace(const cv::Mat& bgr);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace tolvaro::testing
