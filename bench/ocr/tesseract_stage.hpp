#pragma once

#include <functional>
#include <string>

#include <opencv2/core.hpp>

namespace tolvaro::bench {

// The cascade's Tesseract stage (five variants, best confidence wins) on one
// BGR strip. Empty function, with `error` set, when Tesseract is missing.
using TextReader = std::function<std::string(const cv::Mat& bgr)>;
TextReader make_tesseract_stage(std::string* error);

// `tesseract <png> stdout -l eng` as a user would run it; its lines joined by
// one space. `ok` false when the program could not be run.
std::string run_tesseract_program(const std::string& png_path, bool* ok);

}  // namespace tolvaro::bench
