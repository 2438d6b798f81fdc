#include "watch/change_detector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tolvaro::watch {

namespace {

// Text strokes: white or yellow (red and green both high and close), against
// dark within a stroke's reach on both sides of a row or of a column.
constexpr int TEXT_MIN_RED_GREEN = 170;
constexpr int TEXT_MAX_RED_GREEN_GAP = 60;
constexpr int DARK_MAX_GREY = 90;
constexpr int STROKE_REACH = 8;
// Below this share of the band, or this many pixels, there is no subtitle.
constexpr double MIN_TEXT_SHARE = 0.004;
constexpr double MIN_TEXT_PIXELS = 80;

// For each pixel, whether `dark` holds a pixel at most `reach` steps before
// it along a line of `count` pixels `step` apart (both directions: call twice).
void mark_dark_before(const std::uint8_t* dark, std::uint8_t* seen, int count, int step, int reach) {
    int since = reach + 1;
    for (int i = 0; i < count; ++i) {
        since = dark[i * step] ? 0 : since + 1;
        seen[i * step] = since <= reach;
    }
}

}  // namespace

bool BandSignature::empty() const {
    const double area = static_cast<double>(cells.total()) * CELL * CELL;
    return cells.empty() || text_pixels < std::max(MIN_TEXT_PIXELS, area * MIN_TEXT_SHARE);
}

// Plain loops over the band, a few passes of its size: at five samples a
// second OpenCV's per-call threading cost more than the work itself.
BandSignature band_signature(const cv::Mat& band) {
    BandSignature out;
    if (band.empty() || band.depth() != CV_8U || (band.channels() != 3 && band.channels() != 4)) return out;
    const int rows = band.rows, cols = band.cols, channels = band.channels();
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    std::vector<std::uint8_t> text(n), dark(n);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* px = band.ptr<std::uint8_t>(y);
        for (int x = 0; x < cols; ++x, px += channels) {
            const int b = px[0], g = px[1], r = px[2];
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x);
            text[i] = r >= TEXT_MIN_RED_GREEN && g >= TEXT_MIN_RED_GREEN && std::abs(r - g) <= TEXT_MAX_RED_GREEN_GAP;
            // The grey of BT.601, as cvtColor makes it.
            dark[i] = (299 * r + 587 * g + 114 * b) <= DARK_MAX_GREY * 1000;
        }
    }
    // Dark before and after each pixel, along its row and along its column.
    std::vector<std::uint8_t> left(n), right(n), up(n), down(n);
    for (int y = 0; y < rows; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(cols);
        mark_dark_before(&dark[row], &left[row], cols, 1, STROKE_REACH);
        mark_dark_before(&dark[row + static_cast<std::size_t>(cols) - 1], &right[row + static_cast<std::size_t>(cols) - 1],
                         cols, -1, STROKE_REACH);
    }
    for (int x = 0; x < cols; ++x) {
        const std::size_t last = static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x);
        mark_dark_before(&dark[static_cast<std::size_t>(x)], &up[static_cast<std::size_t>(x)], rows, cols, STROKE_REACH);
        mark_dark_before(&dark[last], &down[last], rows, -cols, STROKE_REACH);
    }

    const int grid_cols = std::max(1, cols / BandSignature::CELL), grid_rows = std::max(1, rows / BandSignature::CELL);
    out.cells = cv::Mat::zeros(grid_rows, grid_cols, CV_32F);
    std::size_t strokes = 0;
    for (int y = 0; y < rows; ++y) {
        float* cell_row = out.cells.ptr<float>(std::min(y / BandSignature::CELL, grid_rows - 1));
        for (int x = 0; x < cols; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(x);
            if (!text[i] || !((left[i] && right[i]) || (up[i] && down[i]))) continue;
            ++strokes;
            cell_row[std::min(x / BandSignature::CELL, grid_cols - 1)] += 1.0f;
        }
    }
    out.text_pixels = static_cast<double>(strokes);
    out.cells /= static_cast<double>(BandSignature::CELL * BandSignature::CELL);
    return out;
}

double signature_distance(const BandSignature& a, const BandSignature& b) {
    if (a.cells.empty() || b.cells.empty() || a.cells.size() != b.cells.size()) return 1.0;
    const double total = std::max(cv::sum(a.cells)[0], cv::sum(b.cells)[0]);
    if (total <= 0) return 0.0;
    return std::min(1.0, cv::norm(a.cells, b.cells, cv::NORM_L1) / total);
}

namespace {

// Two samples show the same thing: both without a subtitle, or the same text.
bool same(const BandSignature& a, const BandSignature& b) {
    if (a.empty() || b.empty()) return a.empty() == b.empty();
    return signature_distance(a, b) <= ChangeDetector::CHANGE_THRESHOLD;
}

}  // namespace

bool ChangeDetector::observe(const BandSignature& sample) {
    const bool steady = _previous && same(*_previous, sample);
    _changing = _previous && !steady;
    _previous = sample;
    _reported.reset();
    if (!steady) return false;
    if (sample.empty()) {
        // A steady empty band: the next subtitle is new even if it repeats the last.
        _read = sample;
        return false;
    }
    if (_read && same(*_read, sample)) return false;
    _reported = sample;
    return true;
}

void ChangeDetector::accept() {
    if (_reported) _read = std::move(_reported);
    _reported.reset();
}

void ChangeDetector::restart() {
    _previous.reset();
    _changing = false;
    _reported.reset();
}

void ChangeDetector::reset() {
    restart();
    _read.reset();
}

}  // namespace tolvaro::watch
