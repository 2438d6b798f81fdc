#pragma once

// Moving footage with subtitles drawn over it as a player draws them (light
// fill, dark outline), sample by sample: for the watch tests and the strips
// that measure reading over busy footage.

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tolvaro::bench {

inline constexpr int FOOTAGE_WIDTH = 960, FOOTAGE_HEIGHT = 130;

// A subtitle's pixels (fill and outline) and the picture they have there.
struct SubtitleOverlay {
    cv::Mat picture, where;
};

// `lines` centred one below the other; no lines, nothing.
SubtitleOverlay subtitle_overlay(const std::vector<std::string>& lines);
// `frame` with the subtitle drawn over it.
cv::Mat draw_over(const cv::Mat& frame, const SubtitleOverlay& text);

// Dark footage with bright shapes sliding right: white and yellow discs,
// bars as thick as strokes, thin rods and blocks, 23 pixels a sample.
cv::Mat moving_shapes(int sample);
// White rings outlined in black, drawn as a player draws its letters (an
// "o" of every size), in a row through the band, moving right 17 pixels a
// sample: less than a ring's width, so each overlaps itself between samples.
cv::Mat moving_rings(int sample);
// A busy photo (gradients, shapes, lines of every colour) panning 14 pixels a sample.
cv::Mat panning_photo(int sample);

}  // namespace tolvaro::bench
