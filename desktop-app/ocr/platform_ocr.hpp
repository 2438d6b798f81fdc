#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>

namespace tolvaro::ocr {

struct PlatformOcrResult {
    bool ok = false;
    std::optional<std::string> text;  // the whole image's text, when the result holds one
    std::string error;
};

// The operating system's own text recogniser (Windows.Media.Ocr). One source
// file per OS provides `load`; where there is none it yields nothing.
class PlatformOcr {
public:
    virtual ~PlatformOcr() = default;

    // Nothing when the platform has no usable recogniser.
    static std::unique_ptr<PlatformOcr> load();

    // `rgb` is 8-bit RGB (or grey); `language_tag` a BCP-47 tag such as "en".
    virtual PlatformOcrResult recognize(const cv::Mat& rgb, const std::string& language_tag) = 0;
};

}  // namespace tolvaro::ocr
