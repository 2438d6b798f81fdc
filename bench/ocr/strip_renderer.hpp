#pragma once

// Renders subtitle strips the way games and players draw them, for the OCR
// benchmark and the PP-OCR tests.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvaro::bench {

enum class StripBackground { busy, blurred, plain };

struct StripStyle {
    int width = 640, height = 90;
    StripBackground background = StripBackground::busy;
    bool boxed = false;             // a dark box behind the text
    bool yellow = false;            // yellow text instead of white
    std::string font_family = "DejaVu Sans";
    bool bold = true;
    int pixel_size = 30;
    int outline = 3;                // dark outline width in pixels (0: none)
    int jpeg_quality = 0;           // 1..100 re-encodes the frame as JPEG; 0 keeps it lossless
    std::uint32_t seed = 1;
};

// Creates the Qt GUI application that text rendering needs, unless one exists.
void ensure_gui_application();

// One strip (8-bit BGR, style.width x style.height): `lines` centred one
// below the other over the chosen background.
cv::Mat render_strip(const std::vector<std::string>& lines, const StripStyle& style);

struct StripSample {
    std::string file_name;
    std::vector<std::string> lines;
    StripStyle style;
    // What an OCR should read: the lines joined by one space.
    std::string truth() const;
};

// A varied, reproducible set of `count` strips: both sizes, several fonts,
// white and yellow, outlined and boxed, busy, blurred and JPEG-damaged frames.
// From the 25th on, lines with apostrophes, a leading "I" and "--".
std::vector<StripSample> make_strip_set(int count, std::uint32_t seed);

}  // namespace tolvaro::bench
