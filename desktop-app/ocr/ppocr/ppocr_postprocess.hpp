#pragma once

// Pre- and post-processing of the PP-OCR pipeline as free functions, so each
// step can be checked on hand-made input without a model.

#include <array>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvaro::ocr::ppocr {

using Quad = std::array<cv::Point2f, 4>;

// Detector input size: the shorter side scaled to `limit_side_len`, the other
// in proportion, each rounded to a multiple of 32 (at least 32). A subtitle
// band is enlarged too: read at its own size, the letters of a compressed
// video over a busy photo lose their first and last glyphs. When that
// makes the longer side exceed `max_side_len` (0: no bound), the longer side
// is scaled to it instead.
cv::Size detector_input_size(cv::Size image, int limit_side_len, int max_side_len = 0);

// The detector's input tensor (1 x 3 x H x W): the image (8-bit BGR, or
// grey, which fills all three channels) resized to `size`, each channel
// normalised with the mean and deviation the model was trained with.
std::vector<float> make_det_input(const cv::Mat& image, cv::Size size);

// Each pixel's brightest channel (8-bit, one channel): white and yellow
// subtitle fill alike come out at full brightness.
cv::Mat brightness(const cv::Mat& bgr);

struct DbParams {
    float thresh = 0.3f;
    float box_thresh = 0.6f;
    float unclip_ratio = 1.5f;
    int max_candidates = 1000;
    float min_size = 3.0f;
};

// Text boxes from the DB probability map (CV_32F, detector size), mapped to
// an image of `image_size` and clipped to it. Each box is clockwise from its
// top-left corner. Order is not defined; see sort_reading_order. A region too
// thin for a box of its own (a dash or a dot is a sliver at this scale) that
// lies level with a line and close beyond one of its ends widens that line.
std::vector<Quad> db_boxes(const cv::Mat& prob_map, cv::Size image_size, const DbParams& params);

// The rectangle grown by the DB unclip distance (area * ratio / perimeter) on
// every side: what offsetting the polygon with round joins and taking its
// minimum-area rectangle gives, computed directly.
cv::RotatedRect unclip(const cv::RotatedRect& rect, float unclip_ratio);

// The four corners clockwise, starting at the top-left one.
Quad order_clockwise(const Quad& points);

// Top to bottom; boxes whose tops differ by less than half the shorter
// line's height count as one line and go left to right.
void sort_reading_order(std::vector<Quad>& boxes);

// At a short side of 160 pixels the detector often cuts one subtitle line
// into overlapping pieces, and each piece then reads the letters at its
// edges again. Boxes in reading order that share a line (vertical overlap of
// at least half the lower one) and touch or nearly touch (a gap of at most
// half that height) become one box; other boxes are kept as they are.
void merge_line_boxes(std::vector<Quad>& boxes);

// How far each box may grow above and below before it reaches into another
// line (infinity for a box alone, and for one taller than wide, whose crop
// may be turned). A detector box holds its line from the ascenders down to
// about the baseline; the descenders hang below it. So a line may grow down
// to the top of the line below it (whose ascenders lie within that box), but
// not up at all under a line above it, whose descenders reach into the gap.
struct AcrossRoom {
    float above = std::numeric_limits<float>::infinity();
    float below = std::numeric_limits<float>::infinity();
};
std::vector<AcrossRoom> across_room(const std::vector<Quad>& boxes);

// The box grown within the image: at both ends by `along` times its height
// (the detector's boxes end on the last letter's edge and cut a final full
// stop in half) and above and below by `across` times its height.
Quad pad_box(const Quad& box, float along, float across, cv::Size image_size);

// The rows of a crop grown by `across` (see pad_box) that lie beyond its
// room take the mean colour of the rows within. The crop of one line of a
// two-line subtitle otherwise holds the other line's ascenders or descenders,
// read as a stray "l" or full stop; shrinking the crop instead would enlarge
// its text and slow the reading. Repeating the last row within instead drew
// every stroke crossing it as a bar, read as a letter ("palinters") or as a
// capital's top. Below the box, the line's own bright strokes that reach up
// into it (its descenders) and their outline are kept.
void cover_neighbours(cv::Mat& crop, float across, const AcrossRoom& room);

// The box cut out and straightened; turned upright when much taller than wide.
cv::Mat crop_text_line(const cv::Mat& image, const Quad& box);

// The recogniser's input tensor for a batch of crops: each resized to
// `height` keeping its aspect, normalised to [-1, 1], right-padded with 0 to
// the batch's width (a multiple of 8). NCHW, channels in the model's order.
struct RecBatch {
    std::vector<float> data;
    int count = 0, height = 0, width = 0;
};
RecBatch make_rec_batch(const std::vector<cv::Mat>& crops, int height);

// Character classes of the recogniser: blank at 0, the list's lines at 1..N,
// then a space at N+1. Empty with `error` set when the file cannot be read.
std::vector<std::string> load_classes(const std::string& keys_path, std::string* error);

struct CtcText {
    std::string text;
    float score = 0;  // mean probability of the emitted characters, spaces not counted
};

// The Chinese-English recogniser often leaves the space between two English
// words second-best, or reads the gap over a busy background as a dash or a dot.
struct CtcParams {
    // A space goes between two emitted characters when the space class
    // reaches this on a frame between them.
    float space_prob = 0.02f;
    // A '-', '.' or '_' right after a letter or digit is read as a space when
    // the space class reaches this on its own frame.
    float separator_space_prob = 0.05f;
};

// Greedy CTC decoding of one line's probabilities (`steps` x `classes.size()`,
// row-major; the space is the last class). Repeats collapse unless a blank
// separates them; blanks are dropped; spaces are recovered as CtcParams says.
// No space comes first and none follows another; a trailing one is kept.
CtcText ctc_decode(const float* probs, int steps, const std::vector<std::string>& classes, const CtcParams& params);

// The recogniser often reads English punctuation as its full-width or
// typographic Chinese form (\uFF0C for a comma, \u201C for a quote). Such a
// form whose nearest neighbours on both sides (spaces skipped; the line's end
// counts) are ASCII becomes the ASCII character; among Chinese text it stays.
std::string latin_punctuation(const std::string& text);

}  // namespace tolvaro::ocr::ppocr
