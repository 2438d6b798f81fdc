#pragma once

#include <opencv2/core.hpp>

// What subtitle text looks like, whatever footage lies behind it: strokes of a
// light fill (white or yellow) held between dark on both sides within a
// stroke's reach, which is the outline, shadow or box a player draws around
// its letters. Footage rarely has that shape, and where it has it for a
// moment, it moves. Watch mode compares these masks between samples; the OCR
// input is cut down to them.
namespace tolvaro::watch {

struct TextMask {
    cv::Mat strokes;  // CV_8U, 1 on a subtitle stroke; one cell per `scale` x `scale` band pixels
    cv::Mat dark;     // CV_8U, 1 where the cell is dark (outline, shadow, box or dark footage)
    int scale = 1;
    int count = 0;  // stroke cells
};

// Band rows per step of the sampling scale: a band up to this high is judged
// at full size, twice as high at half size, and so on. Chosen so that the
// outline of a line filling half the band keeps at least one whole cell.
inline constexpr int MASK_BAND_ROWS_PER_STEP = 100;

// The scale watch mode samples a band of `band_rows` rows at.
int sampling_scale(int band_rows);

// The mask of an 8-bit BGR or BGRA band, each cell the mean of `scale` x
// `scale` band pixels; empty for an empty or other kind of image.
TextMask text_mask(const cv::Mat& band, int scale);

// The band as recognition should see it: the subtitle's letters with their
// outline, on black where the footage was. The band itself when it holds no
// subtitle-like text, or nothing behind the text to take away (a clean strip
// reads as it always did). With `standing` (what stood still over the
// samples, at any scale) strokes elsewhere, footage that moved, go too.
cv::Mat isolate_subtitle(const cv::Mat& bgr, const TextMask* standing = nullptr);

// The band as PP-OCR should see it: the letters and their outline as they
// are, the footage near them dimmed (word gaps and line ends stay where the
// recogniser expects them) and black beyond; footage shapes that touch no
// letter no longer read as text ("O" from a ring). The band itself in the
// same cases as isolate_subtitle.
cv::Mat subtitle_for_reading(const cv::Mat& bgr, const TextMask* standing = nullptr);

// Both of the above from one look at the band's letters, as the watcher
// hands a subtitle on.
struct SubtitleViews {
    cv::Mat for_reading;  // subtitle_for_reading
    cv::Mat isolated;     // isolate_subtitle
};
SubtitleViews subtitle_views(const cv::Mat& bgr, const TextMask* standing = nullptr);

// Band pixels kept on either side of the text when a band is cut down to it:
// the outline's reach and room for the detector to see where a line ends.
inline constexpr int TEXT_COLUMN_MARGIN = 20;

// The columns of a band of `band` size from the first standing stroke to
// the last, `TEXT_COLUMN_MARGIN` beyond each, all rows: what recognition
// needs to read (its cost grows with the width; footage beside the text
// only gives it shapes to misread). The whole band without strokes.
cv::Rect text_columns(const TextMask& standing, cv::Size band);

// `standing` cut down to the cells of a band's `columns` (see text_columns),
// to go with the band cut the same way.
TextMask within_columns(TextMask standing, const cv::Rect& columns);

}  // namespace tolvaro::watch
