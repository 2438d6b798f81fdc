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

// Plain loops over the reduced band, row by row: at five samples a second
// OpenCV's per-call threading costs more than the work itself, and walking
// the band down its columns cost as much as all the rest.
TextMask text_mask(const cv::Mat& band, int scale) {
    TextMask out;
    scale = std::max(1, scale);
    out.scale = scale;
    if (band.empty() || band.depth() != CV_8U || (band.channels() != 3 && band.channels() != 4)) return out;
    const int rows = band.rows / scale, cols = band.cols / scale, channels = band.channels();
    if (rows <= 0 || cols <= 0) return out;
    out.strokes.create(rows, cols, CV_8U);
    out.dark.create(rows, cols, CV_8U);
    const std::size_t width = static_cast<std::size_t>(cols);
    std::vector<std::uint8_t> fill(static_cast<std::size_t>(rows) * width);
    // Each cell judged on its mean colour.
    auto judge = [](int b, int g, int r, std::uint8_t& fill_cell, std::uint8_t& dark_cell) {
        fill_cell = r >= FILL_MIN_RED_GREEN && g >= FILL_MIN_RED_GREEN && std::abs(r - g) <= FILL_MAX_RED_GREEN_GAP;
        dark_cell = (299 * r + 587 * g + 114 * b) <= DARK_MAX_GREY * 1000;
    };
    if (scale == 1) {
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* px = band.ptr<std::uint8_t>(y);
            std::uint8_t* fill_row = &fill[static_cast<std::size_t>(y) * width];
            std::uint8_t* dark_row = out.dark.ptr<std::uint8_t>(y);
            for (std::size_t x = 0; x < width; ++x, px += channels) judge(px[0], px[1], px[2], fill_row[x], dark_row[x]);
        }
    } else {
        const int area = scale * scale;
        std::vector<int> sum_b(width), sum_g(width), sum_r(width);
        for (int y = 0; y < rows; ++y) {
            std::fill(sum_b.begin(), sum_b.end(), 0);
            std::fill(sum_g.begin(), sum_g.end(), 0);
            std::fill(sum_r.begin(), sum_r.end(), 0);
            for (int dy = 0; dy < scale; ++dy) {
                const std::uint8_t* px = band.ptr<std::uint8_t>(y * scale + dy);
                for (std::size_t c = 0; c < width; ++c)
                    for (int dx = 0; dx < scale; ++dx, px += channels) {
                        sum_b[c] += px[0];
                        sum_g[c] += px[1];
                        sum_r[c] += px[2];
                    }
            }
            std::uint8_t* fill_row = &fill[static_cast<std::size_t>(y) * width];
            std::uint8_t* dark_row = out.dark.ptr<std::uint8_t>(y);
            for (std::size_t c = 0; c < width; ++c)
                judge(sum_b[c] / area, sum_g[c] / area, sum_r[c] / area, fill_row[c], dark_row[c]);
        }
    }
    // A stroke has dark within `reach` cells on both sides, along its row or
    // along its column (the cell itself counts as its own side). Each side is
    // a running count of cells since the last dark one, capped past `reach`.
    const auto reach = static_cast<std::uint8_t>(std::min(254, std::max(1, (STROKE_REACH + scale - 1) / scale)));
    const auto far = static_cast<std::uint8_t>(reach + 1);
    auto step = [far](std::uint8_t since, std::uint8_t dark) {
        return dark ? std::uint8_t{0} : std::min<std::uint8_t>(static_cast<std::uint8_t>(since + 1), far);
    };
    std::vector<std::uint8_t> across(fill.size()), above(fill.size()), since(width, far);
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* dark = out.dark.ptr<std::uint8_t>(y);
        std::uint8_t* row = &across[static_cast<std::size_t>(y) * width];
        std::uint8_t* up = &above[static_cast<std::size_t>(y) * width];
        std::uint8_t left = far;
        for (std::size_t x = 0; x < width; ++x) {
            left = step(left, dark[x]);
            row[x] = left <= reach;
            since[x] = step(since[x], dark[x]);
            up[x] = since[x] <= reach;
        }
        std::uint8_t right = far;
        for (std::size_t x = width; x-- > 0;) {
            right = step(right, dark[x]);
            row[x] = row[x] && right <= reach;
        }
    }
    std::fill(since.begin(), since.end(), far);
    for (int y = rows - 1; y >= 0; --y) {
        const std::uint8_t* dark = out.dark.ptr<std::uint8_t>(y);
        const std::size_t at = static_cast<std::size_t>(y) * width;
        std::uint8_t* strokes = out.strokes.ptr<std::uint8_t>(y);
        int count = 0;
        for (std::size_t x = 0; x < width; ++x) {
            since[x] = step(since[x], dark[x]);
            strokes[x] = fill[at + x] && (across[at + x] || (above[at + x] && since[x] <= reach));
            count += strokes[x];
        }
        out.count += count;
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
std::optional<cv::Mat> letters_and_outline(const TextMask& mask, const cv::Mat& rim) {
    cv::Mat keep = rim | (grow(mask.strokes, STROKE_REACH) & mask.dark);
    const cv::Mat footage = (keep == 0) & (mask.dark == 0);
    if (cv::countNonZero(footage) < MIN_FOOTAGE_SHARE * static_cast<double>(footage.total())) return std::nullopt;
    return keep;
}

// Light footage beyond the rim goes even when it touches a letter.
cv::Mat isolated_view(const cv::Mat& bgr, const cv::Mat& rim) {
    cv::Mat out(bgr.size(), bgr.type(), cv::Scalar::all(0));
    bgr.copyTo(out, rim);
    return out;
}

cv::Mat reading_view(const cv::Mat& bgr, const TextMask& mask, const cv::Mat& keep) {
    cv::Mat out(bgr.size(), bgr.type(), cv::Scalar::all(0));
    cv::Mat dimmed;
    bgr.convertTo(dimmed, -1, READING_FOOTAGE_GAIN);
    dimmed.copyTo(out, grow(mask.strokes, READING_HALO));
    bgr.copyTo(out, keep);
    return out;
}

}  // namespace

cv::Mat isolate_subtitle(const cv::Mat& bgr, const TextMask* standing) {
    const std::optional<TextMask> mask = letters_of(bgr, standing);
    if (!mask) return bgr;
    const cv::Mat rim = grow(mask->strokes, EDGE_REACH);
    return letters_and_outline(*mask, rim) ? isolated_view(bgr, rim) : bgr;
}

cv::Mat subtitle_for_reading(const cv::Mat& bgr, const TextMask* standing) {
    return subtitle_views(bgr, standing).for_reading;
}

SubtitleViews subtitle_views(const cv::Mat& bgr, const TextMask* standing) {
    const std::optional<TextMask> mask = letters_of(bgr, standing);
    if (!mask) return {bgr, bgr};
    const cv::Mat rim = grow(mask->strokes, EDGE_REACH);
    const std::optional<cv::Mat> keep = letters_and_outline(*mask, rim);
    if (!keep) return {bgr, bgr};
    return {reading_view(bgr, *mask, *keep), isolated_view(bgr, rim)};
}

TextMask within_columns(TextMask standing, const cv::Rect& columns) {
    if (standing.strokes.empty()) return standing;
    const int scale = std::max(1, standing.scale);
    const cv::Rect cells = cv::Rect(columns.x / scale, 0, std::max(1, columns.width / scale), standing.strokes.rows) &
                           cv::Rect(0, 0, standing.strokes.cols, standing.strokes.rows);
    standing.strokes = standing.strokes(cells).clone();
    standing.dark.release();
    standing.count = cv::countNonZero(standing.strokes);
    return standing;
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
