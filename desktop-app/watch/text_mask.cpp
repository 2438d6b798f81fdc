#include "watch/text_mask.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tolvaro::watch {

namespace {

// Fill: white or yellow (red and green both high and close).
constexpr int FILL_MIN_RED_GREEN = 170;
constexpr int FILL_MAX_RED_GREEN_GAP = 60;
// Dark: the outline, a shadow or a box (BT.601 grey, as cvtColor makes it).
constexpr int DARK_MAX_GREY = 90;
// How far, in band pixels, the dark may lie from a stroke pixel on either
// side: half the widest stroke of a bold subtitle font.
constexpr int STROKE_REACH = 8;
// The antialiased rim between a stroke and its outline, in band pixels.
constexpr int EDGE_REACH = 2;
// A subtitle's fill is one colour: white and yellow differ in blue, so
// strokes whose blue lies this far from the fill's (the median) are footage.
constexpr int FILL_BLUE_TOLERANCE = 50;
// Below this many stroke pixels there is no text to isolate.
constexpr int MIN_ISOLATED_STROKES = 80;
// Isolation only pays where footage shows around the text: below this share
// of light pixels outside the letters the band is left as it is.
constexpr double MIN_FOOTAGE_SHARE = 0.02;
// For recognition the footage near the letters stays, dimmed, so that word
// gaps and line ends look as they do on screen; beyond this many band
// pixels from a letter (a letter's height and more of a band-filling line)
// it goes. Measured on the test videos' sampled bands: 24..28 read best.
constexpr int READING_HALO = 28;
// What is left of the footage's brightness inside the halo: dim enough that
// outlined shapes behind the text lose to the letters, bright enough that
// the recogniser still sees the letters' edges as it does on a screen
// (on black it split "That" into "T hat").
constexpr double READING_FOOTAGE_GAIN = 0.6;

// For each cell, whether `dark` holds one at most `reach` steps before it
// along a line of `count` cells `step` apart (call once per direction).
void mark_dark_before(const std::uint8_t* dark, std::uint8_t* seen, int count, int step, int reach) {
    int since = reach + 1;
    for (int i = 0; i < count; ++i) {
        since = dark[i * step] ? 0 : since + 1;
        seen[i * step] = since <= reach;
    }
}

// Drops the strokes whose colour is not the fill's: the median blue of all
// strokes (red and green are high in every fill already).
void keep_fill_colour(const cv::Mat& bgr, TextMask& mask) {
    std::vector<int> blues(256);
    for (int y = 0; y < bgr.rows; ++y) {
        const std::uint8_t* stroke = mask.strokes.ptr<std::uint8_t>(y);
        const cv::Vec3b* px = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x)
            if (stroke[x]) ++blues[px[x][0]];
    }
    int median = 0;
    for (int seen = 0; median < 255 && (seen += blues[static_cast<std::size_t>(median)]) * 2 < mask.count;) ++median;
    mask.count = 0;
    for (int y = 0; y < bgr.rows; ++y) {
        std::uint8_t* stroke = mask.strokes.ptr<std::uint8_t>(y);
        const cv::Vec3b* px = bgr.ptr<cv::Vec3b>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            stroke[x] = stroke[x] && std::abs(px[x][0] - median) <= FILL_BLUE_TOLERANCE;
            mask.count += stroke[x];
        }
    }
}

cv::Mat grow(const cv::Mat& strokes, int reach) {
    cv::Mat out;
    cv::dilate(strokes, out, cv::getStructuringElement(cv::MORPH_RECT, {2 * reach + 1, 2 * reach + 1}));
    return out;
}

}  // namespace

int sampling_scale(int band_rows) { return std::max(1, band_rows / MASK_BAND_ROWS_PER_STEP); }

// Plain loops, a few passes over the reduced band: at five samples a second
// OpenCV's per-call threading costs more than the work itself.
TextMask text_mask(const cv::Mat& band, int scale) {
    TextMask out;
    scale = std::max(1, scale);
    out.scale = scale;
    if (band.empty() || band.depth() != CV_8U || (band.channels() != 3 && band.channels() != 4)) return out;
    const int rows = band.rows / scale, cols = band.cols / scale, channels = band.channels();
    if (rows <= 0 || cols <= 0) return out;
    out.strokes = cv::Mat::zeros(rows, cols, CV_8U);
    out.dark = cv::Mat::zeros(rows, cols, CV_8U);
    std::vector<std::uint8_t> fill(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    const int area = scale * scale;
    std::vector<int> sum_b(static_cast<std::size_t>(cols)), sum_g(sum_b.size()), sum_r(sum_b.size());
    for (int y = 0; y < rows; ++y) {
        std::fill(sum_b.begin(), sum_b.end(), 0);
        std::fill(sum_g.begin(), sum_g.end(), 0);
        std::fill(sum_r.begin(), sum_r.end(), 0);
        for (int dy = 0; dy < scale; ++dy) {
            const std::uint8_t* px = band.ptr<std::uint8_t>(y * scale + dy);
            for (int x = 0; x < cols * scale; ++x, px += channels) {
                const auto c = static_cast<std::size_t>(x / scale);
                sum_b[c] += px[0];
                sum_g[c] += px[1];
                sum_r[c] += px[2];
            }
        }
        std::uint8_t* dark_row = out.dark.ptr<std::uint8_t>(y);
        for (int x = 0; x < cols; ++x) {
            const auto c = static_cast<std::size_t>(x);
            const int b = sum_b[c] / area, g = sum_g[c] / area, r = sum_r[c] / area;
            fill[static_cast<std::size_t>(y) * static_cast<std::size_t>(cols) + c] =
                r >= FILL_MIN_RED_GREEN && g >= FILL_MIN_RED_GREEN && std::abs(r - g) <= FILL_MAX_RED_GREEN_GAP;
            dark_row[x] = (299 * r + 587 * g + 114 * b) <= DARK_MAX_GREY * 1000;
        }
    }
    // Dark before and after each cell, along its row and along its column.
    const int reach = std::max(1, (STROKE_REACH + scale - 1) / scale);
    const std::size_t n = fill.size(), width = static_cast<std::size_t>(cols);
    std::vector<std::uint8_t> left(n), right(n), up(n), down(n);
    const std::uint8_t* dark = out.dark.ptr<std::uint8_t>(0);  // continuous: made by zeros()
    for (int y = 0; y < rows; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * width;
        mark_dark_before(&dark[row], &left[row], cols, 1, reach);
        mark_dark_before(&dark[row + width - 1], &right[row + width - 1], cols, -1, reach);
    }
    for (int x = 0; x < cols; ++x) {
        const std::size_t last = static_cast<std::size_t>(rows - 1) * width + static_cast<std::size_t>(x);
        mark_dark_before(&dark[x], &up[static_cast<std::size_t>(x)], rows, cols, reach);
        mark_dark_before(&dark[last], &down[last], rows, -cols, reach);
    }
    std::uint8_t* strokes = out.strokes.ptr<std::uint8_t>(0);
    for (std::size_t i = 0; i < n; ++i) {
        strokes[i] = fill[i] && ((left[i] && right[i]) || (up[i] && down[i]));
        out.count += strokes[i];
    }
    return out;
}

namespace {

// The band's strokes in the fill's colour, at full size, within what stood
// still when `standing` says; nothing when too few are left to be text.
std::optional<TextMask> letters_of(const cv::Mat& bgr, const TextMask* standing) {
    if (bgr.empty() || bgr.type() != CV_8UC3) return std::nullopt;
    TextMask mask = text_mask(bgr, 1);
    if (standing && !standing->strokes.empty()) {
        // Each standing cell stands for its band pixels, a cell's width round it.
        cv::Mat up;
        cv::resize(grow(standing->strokes, 1), up, bgr.size(), 0, 0, cv::INTER_NEAREST);
        mask.strokes &= up;
        mask.count = cv::countNonZero(mask.strokes);
    }
    if (mask.count < MIN_ISOLATED_STROKES) return std::nullopt;
    keep_fill_colour(bgr, mask);
    return mask;
}

// The letters with their soft rim, and the outline as far as a stroke's
// reach; nothing when hardly any footage shows beside them (a clean strip).
std::optional<cv::Mat> letters_and_outline(const TextMask& mask) {
    cv::Mat keep = grow(mask.strokes, EDGE_REACH) | (grow(mask.strokes, STROKE_REACH) & mask.dark);
    const cv::Mat footage = (keep == 0) & (mask.dark == 0);
    if (cv::countNonZero(footage) < MIN_FOOTAGE_SHARE * static_cast<double>(footage.total())) return std::nullopt;
    return keep;
}

}  // namespace

cv::Mat isolate_subtitle(const cv::Mat& bgr, const TextMask* standing) {
    const std::optional<TextMask> mask = letters_of(bgr, standing);
    if (!mask || !letters_and_outline(*mask)) return bgr;
    // Light footage beyond the rim goes even when it touches a letter.
    cv::Mat out(bgr.size(), bgr.type(), cv::Scalar::all(0));
    bgr.copyTo(out, grow(mask->strokes, EDGE_REACH));
    return out;
}

cv::Mat subtitle_for_reading(const cv::Mat& bgr, const TextMask* standing) {
    const std::optional<TextMask> mask = letters_of(bgr, standing);
    if (!mask) return bgr;
    const std::optional<cv::Mat> keep = letters_and_outline(*mask);
    if (!keep) return bgr;
    cv::Mat out(bgr.size(), bgr.type(), cv::Scalar::all(0));
    cv::Mat dimmed;
    bgr.convertTo(dimmed, -1, READING_FOOTAGE_GAIN);
    dimmed.copyTo(out, grow(mask->strokes, READING_HALO));
    bgr.copyTo(out, *keep);
    return out;
}

cv::Rect text_columns(const TextMask& standing, cv::Size band) {
    const cv::Rect whole(0, 0, band.width, band.height);
    if (standing.strokes.empty() || standing.count <= 0 || band.empty()) return whole;
    int first = standing.strokes.cols, last = -1;
    for (int y = 0; y < standing.strokes.rows; ++y) {
        const std::uint8_t* row = standing.strokes.ptr<std::uint8_t>(y);
        for (int x = 0; x < standing.strokes.cols; ++x) {
            if (!row[x]) continue;
            first = std::min(first, x);
            last = std::max(last, x);
        }
    }
    if (last < 0) return whole;
    const int scale = std::max(1, standing.scale);
    const int left = std::max(0, first * scale - TEXT_COLUMN_MARGIN);
    const int right = std::min(band.width, (last + 1) * scale + TEXT_COLUMN_MARGIN);
    return right > left ? cv::Rect(left, 0, right - left, band.height) & whole : whole;
}

}  // namespace tolvaro::watch
