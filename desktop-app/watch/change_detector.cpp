#include "watch/change_detector.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>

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

// 255 where `dark` has a dark pixel within `reach` on the side that `anchor` picks.
cv::Mat dark_within(const cv::Mat& dark, cv::Size kernel, cv::Point anchor) {
    cv::Mat out;
    cv::dilate(dark, out, cv::getStructuringElement(cv::MORPH_RECT, kernel), anchor);
    return out;
}

}  // namespace

bool BandSignature::empty() const {
    const double area = static_cast<double>(cells.total()) * CELL * CELL;
    return cells.empty() || text_pixels < std::max(MIN_TEXT_PIXELS, area * MIN_TEXT_SHARE);
}

BandSignature band_signature(const cv::Mat& band) {
    BandSignature out;
    if (band.empty() || (band.channels() != 3 && band.channels() != 4)) return out;
    cv::Mat bgr;
    if (band.channels() == 4)
        cv::cvtColor(band, bgr, cv::COLOR_BGRA2BGR);
    else
        bgr = band;

    cv::Mat channels[3];
    cv::split(bgr, channels);
    const cv::Mat& green = channels[1];
    const cv::Mat& red = channels[2];
    cv::Mat gap;
    cv::absdiff(red, green, gap);
    cv::Mat text_colour = (red >= TEXT_MIN_RED_GREEN) & (green >= TEXT_MIN_RED_GREEN) & (gap <= TEXT_MAX_RED_GREEN_GAP);

    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const cv::Mat dark = grey <= DARK_MAX_GREY;
    const int k = STROKE_REACH + 1;
    const cv::Mat row_enclosed = dark_within(dark, {k, 1}, {k - 1, 0}) & dark_within(dark, {k, 1}, {0, 0});
    const cv::Mat column_enclosed = dark_within(dark, {1, k}, {0, k - 1}) & dark_within(dark, {1, k}, {0, 0});
    const cv::Mat strokes = text_colour & (row_enclosed | column_enclosed);

    out.text_pixels = cv::countNonZero(strokes);
    const cv::Size grid(std::max(1, bgr.cols / BandSignature::CELL), std::max(1, bgr.rows / BandSignature::CELL));
    cv::Mat unit;
    strokes.convertTo(unit, CV_32F, 1.0 / 255);
    cv::resize(unit, out.cells, grid, 0, 0, cv::INTER_AREA);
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
    _reported.reset();
}

void ChangeDetector::reset() {
    restart();
    _read.reset();
}

}  // namespace tolvaro::watch
