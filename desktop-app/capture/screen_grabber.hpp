#pragma once

#include "common/types.hpp"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tolvaro::capture {

// A connection to the platform's screen, opened on the calling thread and
// closed when destroyed. One source file per OS provides `open`.
class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;

    // Nothing, with `error` set, when the screen cannot be reached.
    static std::unique_ptr<ScreenGrabber> open(std::string* error);

    // The virtual desktop now (all monitors; it follows layout changes), or
    // nothing, with `error` set, when the screen does not answer.
    virtual std::optional<CaptureRegion> desktop(std::string* error) = 0;

    // Copies the part of the rectangle that lies on the virtual desktop
    // (coordinates may be negative) as 8-bit BGRA: a region saved far larger
    // than the screen costs no more than the screen. Empty Mat, with `error`
    // set, on failure or when no part of it is on the desktop.
    virtual cv::Mat grab_bgra(int left, int top, int width, int height, std::string* error) = 0;
};

}  // namespace tolvaro::capture
