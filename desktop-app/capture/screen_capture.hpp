#pragma once

#include "common/types.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvaro::capture {

// {"left", "top", "width", "height"} in that order, the order the region
// selector emits and the settings file keeps.
nlohmann::ordered_json region_to_json(const CaptureRegion& region);

// All four keys must be numbers; fractions are cut toward zero. Nothing, with
// `error` set, when a key is missing, not a number or out of range.
std::optional<CaptureRegion> region_from_json(const nlohmann::ordered_json& value, std::string* error = nullptr);

// The part of `region` inside `bounds`; the empty region when they do not overlap.
CaptureRegion clip_region(const CaptureRegion& region, const CaptureRegion& bounds);

// Why a capture came back empty.
enum class GrabFailure { none, no_region, off_screen, screen_error };

// Grabs the user's subtitle rectangle and prepares the thresholded variants
// that the Tesseract stage reads. The region is kept as the settings hold it
// (a JSON object, numbers possibly fractional) and converted where it is used.
class ScreenCapture {
public:
    explicit ScreenCapture(std::optional<nlohmann::ordered_json> region = std::nullopt);
    explicit ScreenCapture(const CaptureRegion& region);

    // The stored value, unchanged.
    std::optional<nlohmann::ordered_json> region_json() const;
    // The stored value as a rectangle; nothing when unset or not convertible.
    std::optional<CaptureRegion> region() const;

    void set_region(const CaptureRegion& region);
    void set_region(std::optional<nlohmann::ordered_json> region);

    // Width and height (missing counts as 0) convert to integers above 0;
    // top and left are not examined.
    bool has_valid_region() const;

    // The region's part on the desktop as an 8-bit BGR image, or an empty Mat
    // with the reason in `failure`. Safe from any thread; each call opens and
    // closes its own grabber.
    cv::Mat capture(GrabFailure* failure = nullptr) const;

    // The virtual desktop as the grabber sees it now; nothing when the screen
    // cannot be reached.
    static std::optional<CaptureRegion> desktop();

    // Five single-channel 0/255 images, twice the size of `bgr`, in a fixed
    // order (earlier wins ties downstream); empty when `bgr` is empty.
    static std::vector<cv::Mat> preprocess_image(const cv::Mat& bgr);

private:
    mutable std::mutex _mutex;
    std::optional<nlohmann::ordered_json> _region;
};

}  // namespace tolvaro::capture
