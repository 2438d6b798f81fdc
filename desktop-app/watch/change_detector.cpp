#include "watch/change_detector.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tolvaro::watch {

namespace {

// Below this share of the band, or this many band pixels, there is no subtitle.
constexpr double MIN_TEXT_SHARE = 0.004;
constexpr double MIN_TEXT_PIXELS = 80;
// How far, in band pixels, from a standing stroke a sample's strokes count
// as part of the same letters.
constexpr int NEAR_PIXELS = 2;

int cell_size(int scale) { return std::max(2, BandSignature::CELL / std::max(1, scale)); }

// The strokes two masks of one size have in common.
TextMask common(const TextMask& a, const TextMask& b) {
    TextMask out;
    out.scale = a.scale;
    out.strokes = a.strokes & b.strokes;
    out.count = cv::countNonZero(out.strokes);
    return out;
}

// Whether the standing strokes are another subtitle than the one read: the
// one read has gone from the sample (footage cannot hide a drawn letter), or
// most of what stands is not where it was.
bool is_new(const BandSignature& read, const BandSignature& standing, const BandSignature& sample, int near) {
    if (read.mask.strokes.size() != sample.mask.strokes.size()) return true;
    const int kept = cv::countNonZero(read.mask.strokes & sample.mask.strokes);
    if (kept < ChangeDetector::READ_KEPT * read.text_pixels) return true;
    cv::Mat where;
    cv::dilate(read.mask.strokes, where, cv::getStructuringElement(cv::MORPH_RECT, {2 * near + 1, 2 * near + 1}));
    const int elsewhere = cv::countNonZero(standing.mask.strokes & ~where);
    return elsewhere > ChangeDetector::NEW_ELSEWHERE * standing.text_pixels;
}

cv::Mat square(int reach) { return cv::getStructuringElement(cv::MORPH_RECT, {2 * reach + 1, 2 * reach + 1}); }

// The standing strokes less the pieces that keep less than PIECE_AGREEMENT
// of what either sample shows within `near` of them.
TextMask agreeing_pieces(const TextMask& standing, const TextMask& a, const TextMask& b, int near) {
    cv::Mat labels;
    const int n = cv::connectedComponents(standing.strokes, labels, 8, CV_16U);
    if (n <= 1) return standing;
    // Each cell next to a piece counts for the piece of the highest label there.
    cv::Mat beside;
    cv::dilate(labels, beside, square(near));
    const auto count = static_cast<std::size_t>(n);
    std::vector<int> own(count), in_a(count), in_b(count);
    for (int y = 0; y < labels.rows; ++y) {
        const auto* label = labels.ptr<std::uint16_t>(y);
        const auto* next = beside.ptr<std::uint16_t>(y);
        const std::uint8_t* sa = a.strokes.ptr<std::uint8_t>(y);
        const std::uint8_t* sb = b.strokes.ptr<std::uint8_t>(y);
        for (int x = 0; x < labels.cols; ++x) {
            ++own[label[x]];
            in_a[next[x]] += sa[x] != 0;
            in_b[next[x]] += sb[x] != 0;
        }
    }
    std::vector<std::uint8_t> keep(count);
    for (std::size_t k = 1; k < count; ++k)
        keep[k] = own[k] >= ChangeDetector::PIECE_AGREEMENT * std::max(in_a[k], in_b[k]);
    TextMask out;
    out.scale = standing.scale;
    out.strokes = cv::Mat::zeros(standing.strokes.size(), CV_8U);
    for (int y = 0; y < labels.rows; ++y) {
        const auto* label = labels.ptr<std::uint16_t>(y);
        std::uint8_t* stroke = out.strokes.ptr<std::uint8_t>(y);
        for (int x = 0; x < labels.cols; ++x) {
            stroke[x] = label[x] && keep[label[x]];
            out.count += stroke[x];
        }
    }
    return out;
}

bool same_size(const TextMask& a, const TextMask& b) {
    return !a.strokes.empty() && a.scale == b.scale && a.strokes.size() == b.strokes.size();
}

}  // namespace

bool BandSignature::empty() const {
    if (cells.empty()) return true;
    const double scale_area = static_cast<double>(mask.scale) * mask.scale;
    const double area = static_cast<double>(mask.strokes.total());
    return text_pixels < std::max(MIN_TEXT_PIXELS / scale_area, area * MIN_TEXT_SHARE);
}

BandSignature band_signature(const cv::Mat& band) { return band_signature(text_mask(band, sampling_scale(band.rows))); }

BandSignature band_signature(TextMask mask) {
    BandSignature out;
    out.text_pixels = mask.count;
    if (!mask.strokes.empty()) {
        const int cell = cell_size(mask.scale);
        const int rows = mask.strokes.rows, cols = mask.strokes.cols;
        const int grid_rows = std::max(1, rows / cell), grid_cols = std::max(1, cols / cell);
        out.cells = cv::Mat::zeros(grid_rows, grid_cols, CV_32F);
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row = mask.strokes.ptr<std::uint8_t>(y);
            float* cell_row = out.cells.ptr<float>(std::min(y / cell, grid_rows - 1));
            for (int x = 0; x < cols; ++x)
                if (row[x]) cell_row[std::min(x / cell, grid_cols - 1)] += 1.0f;
        }
        out.cells /= static_cast<double>(cell * cell);
    }
    out.mask = std::move(mask);
    return out;
}

double signature_distance(const BandSignature& a, const BandSignature& b) {
    if (a.cells.empty() || b.cells.empty() || a.cells.size() != b.cells.size()) return 1.0;
    const double total = std::max(cv::sum(a.cells)[0], cv::sum(b.cells)[0]);
    if (total <= 0) return 0.0;
    return std::min(1.0, cv::norm(a.cells, b.cells, cv::NORM_L1) / total);
}

bool ChangeDetector::observe(const BandSignature& sample) {
    _reported.reset();
    const bool comparable = _previous && same_size(_previous->mask, sample.mask);
    const std::optional<BandSignature> previous = std::exchange(_previous, sample);
    if (!comparable) {
        _seen = {};
        _changing = false;
        _empty_run = 0;
        return false;
    }
    const BandSignature standing = band_signature(common(previous->mask, sample.mask));
    _seen = {static_cast<int>(standing.text_pixels), 0, 0, false};
    if (standing.empty()) {
        // Nothing stands: a gap, a change under way, or footage alone.
        _changing = !sample.empty();
        if (++_empty_run >= GAP_SAMPLES) _read.reset();  // the next subtitle is new even if it repeats the last
        return false;
    }
    _empty_run = 0;
    // Next to the standing strokes, each sample must show little else: a
    // standing line is all of its letters, while two lines in turn share
    // only bits of strokes, and footage panning slowly keeps only a thinner
    // copy of itself. Footage further away, moving or not, is not counted.
    const int near = std::max(1, NEAR_PIXELS / sample.mask.scale);
    cv::Mat beside;
    cv::dilate(standing.mask.strokes, beside, cv::getStructuringElement(cv::MORPH_RECT, {2 * near + 1, 2 * near + 1}));
    const int shown = std::max(cv::countNonZero(previous->mask.strokes & beside), cv::countNonZero(sample.mask.strokes & beside));
    // Judged piece by piece too: footage that overlaps itself between the
    // samples (rings, say, moving less than their width) adds to what is
    // shown and keeps only part of it, so it would hold a standing line back;
    // on its own it never stands. What was read is the pieces that stand.
    BandSignature pieces = band_signature(agreeing_pieces(standing.mask, previous->mask, sample.mask, near));
    const bool stands = standing.text_pixels >= AGREEMENT * shown || !pieces.empty();
    _seen = {static_cast<int>(standing.text_pixels), shown, static_cast<int>(pieces.text_pixels), stands};
    _changing = !stands;
    if (!stands) return false;
    const BandSignature& text = pieces.empty() ? standing : pieces;
    if (_read && !is_new(*_read, text, sample, near)) {
        // Still the line read: it is followed as it stands now, so footage
        // passing over part of it bit by bit never makes it new.
        _read = text;
        return false;
    }
    _reported = text;
    return true;
}

void ChangeDetector::accept() {
    if (_reported) _read = std::move(_reported);
    _reported.reset();
}

void ChangeDetector::restart() {
    _previous.reset();
    _changing = false;
    _empty_run = 0;
    _reported.reset();
}

void ChangeDetector::reset() {
    restart();
    _read.reset();
}

}  // namespace tolvaro::watch
