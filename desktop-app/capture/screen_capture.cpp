/*
 * Turns a stored screen rectangle into a BGR image and derives black-and-white variants from an
 * image. The rectangle is kept as JSON behind a mutex, and readers work on a copy from
 * region_json, so parsing and grabbing run without the lock. A capture checks that copy, converts
 * it with region_from_json, opens a new ScreenGrabber, clips to the desktop and drops the alpha
 * channel. Its failures are logged and come back as an empty Mat with a GrabFailure.
 * preprocess_image uses none of this state, so the caller passes it the image.
 */
#include "capture/screen_capture.hpp"

#include "capture/screen_grabber.hpp"
#include "common/logging.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvaro::capture {

namespace {

const logging::Logger LOG("screen_capture");

// A JSON number cut toward zero; nothing when it is not a number or does not
// fit an int.
std::optional<int> to_int(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) {
        // is_number_integer is also true for unsigned values. They are tested apart because a
        // large one read as int64_t could turn negative and slip past the range check.
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(u);
        }
        auto i = value.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(i);
    }
    if (value.is_number_float()) {
        // Cutting comes before the range check, so 2147483647.9 still fits, and -0.5 becomes 0.
        // NaN passes both comparisons below as false, hence isfinite.
        double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(d);
    }
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json region_to_json(const CaptureRegion& region) {
    nlohmann::ordered_json out;
    out["left"] = region.left;
    out["top"] = region.top;
    out["width"] = region.width;
    out["height"] = region.height;
    return out;
}

std::optional<CaptureRegion> region_from_json(const nlohmann::ordered_json& value, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<CaptureRegion> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!value.is_object()) return fail("region is not an object");
    CaptureRegion region;
    // Stops at the first bad key in this order, so the error names just one. Sizes are only
    // converted: a width of 0 or below is still returned.
    for (auto [key, field] : {std::pair{"top", &region.top}, std::pair{"left", &region.left},
                              std::pair{"width", &region.width}, std::pair{"height", &region.height}}) {
        auto it = value.find(key);
        if (it == value.end()) return fail(std::string("missing key '") + key + "'");
        auto number = to_int(*it);
        if (!number) return fail(std::string("'") + key + "' is not an integer number: " + it->dump());
        *field = *number;
    }
    return region;
}

CaptureRegion clip_region(const CaptureRegion& region, const CaptureRegion& bounds) {
    // In 64 bits: a saved region may reach past the int range at its far edge.
    const long long x0 = std::max<long long>(region.left, bounds.left);
    const long long y0 = std::max<long long>(region.top, bounds.top);
    // The leading 0LL makes the whole sum 64-bit. With left -100 and width 300 on a desktop from 0
    // to 1920, x0 is 0 and x1 is 200, leaving a width of 200.
    const long long x1 = std::min<long long>(0LL + region.left + region.width, 0LL + bounds.left + bounds.width);
    const long long y1 = std::min<long long>(0LL + region.top + region.height, 0LL + bounds.top + bounds.height);
    // The far edges are exclusive, so rectangles that merely touch have x0 == x1 and count as not
    // overlapping.
    if (!region.is_valid() || x0 >= x1 || y0 >= y1) return {};
    return {.top = static_cast<int>(y0), .left = static_cast<int>(x0), .width = static_cast<int>(x1 - x0),
            .height = static_cast<int>(y1 - y0)};
}

ScreenCapture::ScreenCapture(std::optional<nlohmann::ordered_json> region) : _region(std::move(region)) {}

ScreenCapture::ScreenCapture(const CaptureRegion& region) : _region(region_to_json(region)) {}

std::optional<nlohmann::ordered_json> ScreenCapture::region_json() const {
    std::lock_guard lock(_mutex);
    return _region;
}

std::optional<CaptureRegion> ScreenCapture::region() const {
    // region_json takes the lock and copies. Locking here as well would deadlock, as std::mutex is
    // not recursive.
    auto value = region_json();
    if (!value) return std::nullopt;
    return region_from_json(*value);
}

void ScreenCapture::set_region(const CaptureRegion& region) { set_region(region_to_json(region)); }

void ScreenCapture::set_region(std::optional<nlohmann::ordered_json> region) {
    std::lock_guard lock(_mutex);
    _region = std::move(region);
}

namespace {

bool is_valid(const std::optional<nlohmann::ordered_json>& region) {
    if (!region || !region->is_object()) return false;
    auto dimension = [&](const char* key) -> std::optional<int> {
        auto it = region->find(key);
        if (it == region->end()) return 0;
        return to_int(*it);
    };
    // Fractions are cut first, so a width of 0.9 becomes 0 and is rejected.
    auto width = dimension("width");
    auto height = dimension("height");
    return width && height && *width > 0 && *height > 0;
}

}  // namespace

bool ScreenCapture::has_valid_region() const { return is_valid(region_json()); }

cv::Mat ScreenCapture::capture(GrabFailure* failure) const {
    auto fail = [&](GrabFailure why) {
        if (failure) *failure = why;
        return cv::Mat();
    };
    // Reset first, so that a variable reused between calls does not keep an earlier reason.
    if (failure) *failure = GrabFailure::none;
    // Work on the region as it was when this capture started.
    auto snapshot = region_json();
    if (!is_valid(snapshot)) {
        LOG.warning("Capture requested without a selected region.");
        return fail(GrabFailure::no_region);
    }
    std::string error;
    // Can still fail after is_valid, which does not look at top and left: a region lacking either
    // one ends here as no_region.
    auto region = region_from_json(*snapshot, &error);
    if (!region) {
        LOG.error("Capture error: " + error);
        return fail(GrabFailure::no_region);
    }
    try {
        auto grabber = ScreenGrabber::open(&error);
        if (!grabber) {
            LOG.error("Capture error: " + error);
            return fail(GrabFailure::screen_error);
        }
        const std::optional<CaptureRegion> bounds = grabber->desktop(&error);
        if (!bounds) {
            LOG.error("Capture error: " + error);
            return fail(GrabFailure::screen_error);
        }
        // grab_bgra clips too, but returns an empty Mat for any failure. Clipping here first tells
        // off_screen apart from screen_error.
        const CaptureRegion visible = clip_region(*region, *bounds);
        if (!visible.is_valid()) {
            LOG.warning("Capture region lies outside the desktop.");
            return fail(GrabFailure::off_screen);
        }
        cv::Mat bgra = grabber->grab_bgra(visible.left, visible.top, visible.width, visible.height, &error);
        if (bgra.empty()) {
            LOG.error("Capture error: " + error);
            return fail(GrabFailure::screen_error);
        }
        cv::Mat bgr;
        cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    } catch (const std::exception& e) {
        LOG.error(std::string("Capture error: ") + e.what());
        return fail(GrabFailure::screen_error);
    }
}

std::optional<CaptureRegion> ScreenCapture::desktop() {
    std::string error;
    auto grabber = ScreenGrabber::open(&error);
    // If open fails, the error is the one it set; otherwise it comes from desktop.
    std::optional<CaptureRegion> bounds = grabber ? grabber->desktop(&error) : std::nullopt;
    if (!bounds) LOG.warning("Desktop size unknown: " + error);
    return bounds;
}

std::vector<cv::Mat> ScreenCapture::preprocess_image(const cv::Mat& bgr) {
    if (bgr.empty()) return {};
    cv::Mat grey;
    // The assignment shares the caller's pixels instead of copying them. That is harmless because
    // resize writes to a new Mat.
    if (bgr.channels() == 1)
        grey = bgr;
    else
        cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    cv::Mat enlarged;
    // With an empty Size the factors decide: 100 x 30 becomes 200 x 60.
    cv::resize(grey, enlarged, cv::Size(), 2.0, 2.0, cv::INTER_CUBIC);
    // Edge-preserving smoothing keeps glyph outlines while flattening noise.
    cv::Mat smooth;
    cv::bilateralFilter(enlarged, smooth, 5, 45, 45);

    std::vector<cv::Mat> variants(5);
    // Otsu's method picks the threshold from the histogram and ignores the 0 passed in. The
    // inverted twin follows so that one of the two has dark text on a light ground, whichever way
    // the source was.
    cv::threshold(smooth, variants[0], 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::threshold(smooth, variants[1], 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    // Each pixel is compared with the weighted mean of its 31 x 31 surroundings minus 10: where
    // the mean is 120, values above 110 turn white. This copes with uneven backgrounds. The block
    // size must be odd.
    cv::adaptiveThreshold(smooth, variants[2], 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 31, 10);
    cv::adaptiveThreshold(smooth, variants[3], 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY_INV, 31, 10);
    cv::threshold(smooth, variants[4], 0, 255, cv::THRESH_BINARY | cv::THRESH_TRIANGLE);
    return variants;
}

}  // namespace tolvaro::capture
