#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tolvaro::ocr {

// What the cascade needs of its first engine: the text lines of an RGB image
// in the engine's own order. Throws on failure.
class PrimaryOcr {
public:
    virtual ~PrimaryOcr() = default;
    virtual std::vector<std::string> read_lines(const cv::Mat& rgb) = 0;
};

// The PP-OCR detector/recogniser over the shipped models under `app_root`,
// with detection limit 160 and no direction classifier. Nothing, with
// `error` set, when it cannot be created.
std::unique_ptr<PrimaryOcr> create_ppocr(const std::string& app_root, std::string* error);

}  // namespace tolvaro::ocr
