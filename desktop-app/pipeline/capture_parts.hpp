#pragma once

#include "capture/screen_capture.hpp"
#include "common/types.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>

// What a capture reads from, each behind the one call the road makes: the
// engine gives the real parts, tests give fakes. Every call may come from the
// pipeline's worker thread and blocks until it has its answer.
namespace tolvaro::pipeline {

class Grabber {
public:
    virtual ~Grabber() = default;
    // The region's part of the desktop as 8-bit BGR, or an empty image with
    // the reason in `failure`.
    virtual cv::Mat grab(capture::GrabFailure* failure) const = 0;
};

// One reading of an image: the text, and the recogniser's confidence (0..1)
// where the reader gives one.
struct Reading {
    std::string text;
    std::optional<double> confidence;
};

class TextReader {
public:
    virtual ~TextReader() = default;
    // The text on `image`; "" when none can be read.
    virtual std::string read_text(const cv::Mat& image) = 0;
    // Makes the picture with the footage behind the letters taken away; asked
    // only by the recognisers that read it better, and only when they run.
    using Isolated = std::function<cv::Mat()>;
    // The text on `image` with its confidence; a reader without one gives none.
    virtual Reading read(const cv::Mat& image, [[maybe_unused]] const Isolated& isolated) {
        return {read_text(image), std::nullopt};
    }
};

class SentenceTranslator {
public:
    virtual ~SentenceTranslator() = default;
    // The sentence, its translation (or why it has none) and its words; the
    // source language name is the pipeline's to add.
    virtual CaptureResult process_sentence(const std::string& sentence, bool detect_language) = 0;
};

class SavedWords {
public:
    virtual ~SavedWords() = default;
    // The user's saved words, lower-cased; none when they cannot be fetched.
    virtual tolvaro::SavedWords saved_words() = 0;
};

}  // namespace tolvaro::pipeline
