#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>

namespace tolvaro::capture {

// A connection to the platform's screen, opened on the calling thread and
// closed when destroyed. One source file per OS provides `open`.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;

    // Nothing, with `error` set, when the screen cannot be reached.
    static std::unique_ptr<ScreenGrabber> open(std::string* error);

    // Copies the rectangle of the virtual desktop (all monitors, coordinates
    // may be negative) as 8-bit BGRA, height x width. Parts of the rectangle
    // outside the desktop come back black. Empty Mat, with `error` set, on
    // failure.
    virtual cv::Mat grab_bgra(int left, int top, int width, int height, std::string* error) = 0;
};

}  // namespace tolvaro::capture
