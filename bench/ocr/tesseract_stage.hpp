#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvaro::bench {

// The cascade's Tesseract stage (five variants, best confidence wins) on one
// BGR strip. Empty function, with `error` set, when Tesseract is missing.
using TextReader = std::function<std::string(const cv::Mat& bgr)>;
TextReader make_tesseract_stage(std::string* error);

// `tesseract <png> stdout -l eng` as a user would run it; its lines joined by
// one space. `extra_env` ("NAME=value") is added to the environment. `ok` is
// false when the program could not be run or failed.
std::string run_tesseract_program(const std::string& png_path, bool* ok, const std::vector<std::string>& extra_env = {});

}  // namespace tolvaro::bench
