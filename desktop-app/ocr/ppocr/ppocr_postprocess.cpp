#include "ocr/ppocr/ppocr_postprocess.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include <opencv2/imgproc.hpp>

namespace tolvaro::ocr::ppocr {

namespace {

int round_to_32(double v) { return std::max(32, static_cast<int>(std::lround(v / 32.0)) * 32); }

// Mean probability inside the contour itself: a line's contour at this scale is
// ragged, and its rectangle would count the gaps between letters as well.
float contour_score(const cv::Mat& prob, const std::vector<cv::Point>& contour) {
    const cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, prob.cols, prob.rows);
    if (bounds.empty()) return 0;
    cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8U);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{contour}, cv::Scalar(1), cv::LINE_8, 0, -bounds.tl());
    return static_cast<float>(cv::mean(prob(bounds), mask)[0]);
}

cv::Rect2f bounds(const Quad& q) {
    float x0 = q[0].x, x1 = q[0].x, y0 = q[0].y, y1 = q[0].y;
    for (const auto& p : q) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    return cv::Rect2f(x0, y0, x1 - x0, y1 - y0);
}

// A region of the probability map too thin to be a line of its own: at the
// detector's scale a dash or a dot beside a word is a sliver a pixel high.
struct Mark {
    float x0, x1, y;  // image pixels
};

bool level(const Quad& q) { return std::abs(q[1].y - q[0].y) <= 0.2f * std::max(1.0f, q[1].x - q[0].x); }

// Marks level with a line box and close beyond either end of its region
// (within half its height, one after another) become part of it, grown by
// as much as the box was. Otherwise "there --" was cut before its dashes.
void attach_marks(std::vector<Quad>& boxes, const std::vector<float>& reach, std::vector<Mark> marks,
                  cv::Size image_size) {
    for (std::size_t i = 0; i < boxes.size() && !marks.empty(); ++i) {
        Quad& q = boxes[i];
        if (!level(q)) continue;
        const cv::Rect2f b = bounds(q);
        if (b.height >= b.width) continue;
        const float gap = 0.5f * b.height;
        float left = b.x + reach[i], right = b.br().x - reach[i];  // the region's own ends
        for (bool grew = true; grew;) {
            grew = false;
            for (auto m = marks.begin(); m != marks.end();) {
                const bool beside = m->y > b.y && m->y < b.br().y;
                if (beside && m->x1 > right && m->x0 - right <= gap) {
                    right = m->x1;
                } else if (beside && m->x0 < left && left - m->x1 <= gap) {
                    left = m->x0;
                } else {
                    ++m;
                    continue;
                }
                m = marks.erase(m);
                grew = true;
            }
        }
        const float x0 = std::max(0.0f, std::min(b.x, left - reach[i]));
        const float x1 = std::min(static_cast<float>(image_size.width), std::max(b.br().x, right + reach[i]));
        if (x0 < b.x) q[0].x = q[3].x = x0;
        if (x1 > b.br().x) q[1].x = q[2].x = x1;
    }
}

// Where two lines nearly touch, the upper one's descenders hang into the rows
// covered below it, beside the lower line's ascenders. Its own are the bright
// strokes there that reach up into its box; the others stop short of it.
// Those come back with their outline: cut at the baseline, "village" was read
// "village." and "harbor" "harbor.".
void keep_descenders(const cv::Mat& original, cv::Mat& covered, int top, int bottom, float box_height) {
    const cv::Mat bright = brightness(original);
    // The text's fill is among the brightest tenth of the rows within.
    const cv::Mat within = bright.rowRange(top, bright.rows - bottom);
    std::vector<std::uint8_t> values(within.begin<std::uint8_t>(), within.end<std::uint8_t>());
    const auto tenth = values.begin() + static_cast<std::ptrdiff_t>(values.size() * 9 / 10);
    std::nth_element(values.begin(), tenth, values.end());
    const int fill_level = std::max(128, static_cast<int>(*tenth) - 70);
    // The band below and as many rows within, where strokes cross the box's edge.
    const int joined = std::min(bottom, bright.rows - bottom - top);
    const int y0 = bright.rows - bottom - joined;
    cv::Mat labels;
    const int count = cv::connectedComponents(bright.rowRange(y0, bright.rows) >= fill_level, labels, 8, CV_32S);
    std::vector<char> own(static_cast<std::size_t>(count), 0);
    for (int y = 0; y < joined; ++y)
        for (int x = 0; x < labels.cols; ++x) own[static_cast<std::size_t>(labels.at<int>(y, x))] = 1;
    own[0] = 0;  // not bright
    cv::Mat keep = cv::Mat::zeros(labels.size(), CV_8U);
    for (int y = joined; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            if (own[static_cast<std::size_t>(labels.at<int>(y, x))]) keep.at<std::uint8_t>(y, x) = 255;
    const int outline = std::max(1, static_cast<int>(box_height / 8));
    cv::dilate(keep, keep, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * outline + 1, 2 * outline + 1)));
    keep.rowRange(0, joined).setTo(0);
    original.rowRange(y0, original.rows).copyTo(covered.rowRange(y0, covered.rows), keep);
}

Quad corners(const cv::RotatedRect& rect) {
    Quad q;
    rect.points(q.data());
    return order_clockwise(q);
}

}  // namespace

cv::Size detector_input_size(cv::Size image, int limit_side_len, int max_side_len) {
    if (image.width <= 0 || image.height <= 0) return {0, 0};
    double ratio = static_cast<double>(limit_side_len) / std::min(image.width, image.height);
    // A sliver of a region would otherwise become a tensor of hundreds of megabytes.
    const int longer = std::max(image.width, image.height);
    if (max_side_len > 0 && longer * ratio > max_side_len) ratio = static_cast<double>(max_side_len) / longer;
    const auto side = [&](int v) {
        const int rounded = round_to_32(v * ratio);
        return max_side_len > 0 && rounded > max_side_len ? max_side_len / 32 * 32 : rounded;
    };
    return {side(image.width), side(image.height)};
}

std::vector<float> make_det_input(const cv::Mat& image, cv::Size size) {
    static constexpr float MEAN[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float STD[3] = {0.229f, 0.224f, 0.225f};
    cv::Mat resized;
    cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
    const std::size_t plane = static_cast<std::size_t>(size.area());
    const int channels = resized.channels();
    std::vector<float> data(3 * plane);
    for (int y = 0; y < size.height; ++y) {
        const auto* row = resized.ptr<std::uint8_t>(y);
        float* out = data.data() + static_cast<std::size_t>(y) * size.width;
        for (int x = 0; x < size.width; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint8_t v = channels == 1 ? row[x] : row[x * 3 + static_cast<int>(c)];
                out[c * plane + x] = (v / 255.0f - MEAN[c]) / STD[c];
            }
    }
    return data;
}

cv::Mat brightness(const cv::Mat& bgr) {
    std::vector<cv::Mat> planes;
    cv::split(bgr, planes);
    return cv::max(cv::max(planes[0], planes[1]), planes[2]);
}

cv::RotatedRect unclip(const cv::RotatedRect& rect, float unclip_ratio) {
    const float w = rect.size.width, h = rect.size.height;
    const float perimeter = 2 * (w + h);
    if (perimeter <= 0) return rect;
    const float distance = w * h * unclip_ratio / perimeter;
    return {rect.center, cv::Size2f(w + 2 * distance, h + 2 * distance), rect.angle};
}

Quad order_clockwise(const Quad& points) {
    // Left pair and right pair by x, then each pair split by y.
    Quad p = points;
    std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    auto [tl, bl] = p[0].y <= p[1].y ? std::pair{p[0], p[1]} : std::pair{p[1], p[0]};
    auto [tr, br] = p[2].y <= p[3].y ? std::pair{p[2], p[3]} : std::pair{p[3], p[2]};
    return {tl, tr, br, bl};
}

std::vector<Quad> db_boxes(const cv::Mat& prob_map, cv::Size image_size, const DbParams& params) {
    std::vector<Quad> boxes;
    if (prob_map.empty() || prob_map.type() != CV_32F || image_size.width <= 0 || image_size.height <= 0) return boxes;
    cv::Mat bitmap = prob_map > params.thresh;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);

    const float sx = static_cast<float>(image_size.width) / prob_map.cols;
    const float sy = static_cast<float>(image_size.height) / prob_map.rows;
    const int count = std::min(static_cast<int>(contours.size()), params.max_candidates);
    std::vector<Mark> marks;
    std::vector<float> reach;  // how far each box was grown beyond its region, in image pixels
    for (int i = 0; i < count; ++i) {
        const cv::RotatedRect rect = cv::minAreaRect(contours[i]);
        if (std::min(rect.size.width, rect.size.height) < params.min_size) {
            if (contour_score(prob_map, contours[i]) >= params.box_thresh) {
                const cv::Rect r = cv::boundingRect(contours[i]);
                marks.push_back({r.x * sx, r.br().x * sx, (r.y + r.br().y) * 0.5f * sy});
            }
            continue;
        }
        if (contour_score(prob_map, contours[i]) < params.box_thresh) continue;
        const cv::RotatedRect grown = unclip(rect, params.unclip_ratio);
        if (std::min(grown.size.width, grown.size.height) < params.min_size + 2) continue;
        Quad box = corners(grown);
        for (auto& p : box) {
            p.x = std::clamp(std::round(p.x * sx), 0.0f, static_cast<float>(image_size.width));
            p.y = std::clamp(std::round(p.y * sy), 0.0f, static_cast<float>(image_size.height));
        }
        boxes.push_back(box);
        reach.push_back((grown.size.height - rect.size.height) / 2 * sx);
    }
    attach_marks(boxes, reach, marks, image_size);
    return boxes;
}

void sort_reading_order(std::vector<Quad>& boxes) {
    auto top = [](const Quad& q) { return std::min(q[0].y, q[1].y); };
    auto height = [](const Quad& q) { return std::max(q[3].y - q[0].y, q[2].y - q[1].y); };
    std::stable_sort(boxes.begin(), boxes.end(), [&](const Quad& a, const Quad& b) { return top(a) < top(b); });
    for (std::size_t start = 0; start < boxes.size();) {
        std::size_t end = start + 1;
        while (end < boxes.size() &&
               top(boxes[end]) - top(boxes[start]) < 0.5f * std::min(height(boxes[start]), height(boxes[end])))
            ++end;
        std::stable_sort(boxes.begin() + static_cast<std::ptrdiff_t>(start),
                         boxes.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const Quad& a, const Quad& b) { return a[0].x < b[0].x; });
        start = end;
    }
}

void merge_line_boxes(std::vector<Quad>& boxes) {
    if (boxes.size() < 2) return;
    // Only boxes that lie flat are merged; a tilted box keeps its own corners.
    const auto level = [](const Quad& q) { return std::abs(q[1].y - q[0].y) <= 0.2f * std::max(1.0f, q[1].x - q[0].x); };
    std::vector<Quad> merged{boxes.front()};
    for (std::size_t i = 1; i < boxes.size(); ++i) {
        Quad& last = merged.back();
        const cv::Rect2f a = bounds(last), b = bounds(boxes[i]);
        const float min_h = std::min(a.height, b.height);
        const float overlap_y = std::min(a.br().y, b.br().y) - std::max(a.y, b.y);
        const float gap_x = std::max(a.x, b.x) - std::min(a.br().x, b.br().x);
        if (level(last) && level(boxes[i]) && overlap_y >= 0.5f * min_h && gap_x <= 0.5f * min_h) {
            const cv::Rect2f u = a | b;
            last = {u.tl(), cv::Point2f(u.br().x, u.y), u.br(), cv::Point2f(u.x, u.br().y)};
        } else {
            merged.push_back(boxes[i]);
        }
    }
    boxes = std::move(merged);
}

std::vector<AcrossRoom> across_room(const std::vector<Quad>& boxes) {
    std::vector<AcrossRoom> room(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect2f a = bounds(boxes[i]);
        if (a.height >= a.width) continue;  // not a line lying flat; its crop may be turned
        for (std::size_t j = 0; j < boxes.size(); ++j) {
            if (i == j) continue;
            const cv::Rect2f b = bounds(boxes[j]);
            if (std::min(a.br().x, b.br().x) <= std::max(a.x, b.x)) continue;  // no column in common
            if (b.y >= a.y)
                room[i].below = std::min(room[i].below, std::max(0.0f, b.y - a.br().y));
            else
                room[i].above = 0;  // the descenders of the line above hang into the gap
        }
    }
    return room;
}

Quad pad_box(const Quad& box, float along, float across, cv::Size image_size) {
    const cv::Point2f top = box[1] - box[0], side = box[3] - box[0];
    const float length = static_cast<float>(cv::norm(top)), height = static_cast<float>(cv::norm(side));
    if (length <= 0 || height <= 0) return box;
    const cv::Point2f x = top * (along * height / length), y = side * across;
    Quad out{box[0] - x - y, box[1] + x - y, box[2] + x + y, box[3] - x + y};
    for (auto& p : out) {
        p.x = std::clamp(p.x, 0.0f, static_cast<float>(image_size.width));
        p.y = std::clamp(p.y, 0.0f, static_cast<float>(image_size.height));
    }
    return out;
}

void cover_neighbours(cv::Mat& crop, float across, const AcrossRoom& room) {
    if (crop.empty()) return;
    // The crop is the box plus `across` of its height above and below.
    const float box_height = crop.rows / (1 + 2 * across);
    const auto excess = [&](float r) {
        if (!(r < std::numeric_limits<float>::infinity())) return 0;
        return std::max(0, static_cast<int>(std::ceil(across * box_height - std::max(0.0f, r))));
    };
    const int top = excess(room.above), bottom = excess(room.below);
    if ((top == 0 && bottom == 0) || top + bottom >= crop.rows) return;
    const cv::Mat original = bottom > 0 ? crop.clone() : cv::Mat();
    const cv::Mat inner = crop.rowRange(top, crop.rows - bottom).clone();
    cv::copyMakeBorder(inner, crop, top, bottom, 0, 0, cv::BORDER_CONSTANT, cv::mean(inner));
    if (bottom > 0) keep_descenders(original, crop, top, bottom, box_height);
}

cv::Mat crop_text_line(const cv::Mat& image, const Quad& box) {
    const auto len = [](cv::Point2f a, cv::Point2f b) { return static_cast<float>(cv::norm(a - b)); };
    const int w = std::max(1, static_cast<int>(std::max(len(box[0], box[1]), len(box[3], box[2]))));
    const int h = std::max(1, static_cast<int>(std::max(len(box[0], box[3]), len(box[1], box[2]))));
    const std::array<cv::Point2f, 4> dst{cv::Point2f(0, 0), cv::Point2f(static_cast<float>(w), 0),
                                         cv::Point2f(static_cast<float>(w), static_cast<float>(h)),
                                         cv::Point2f(0, static_cast<float>(h))};
    const cv::Mat m = cv::getPerspectiveTransform(box.data(), dst.data());
    cv::Mat crop;
    cv::warpPerspective(image, crop, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    if (crop.rows >= 1.5 * crop.cols) cv::rotate(crop, crop, cv::ROTATE_90_COUNTERCLOCKWISE);
    return crop;
}

RecBatch make_rec_batch(const std::vector<cv::Mat>& crops, int height) {
    RecBatch batch;
    batch.count = static_cast<int>(crops.size());
    batch.height = height;
    // The recogniser was trained on lines at least 320 / 48 as wide as high.
    int width = height * 320 / 48;
    std::vector<int> widths;
    for (const auto& c : crops) {
        const int w = std::max(1, static_cast<int>(std::ceil(height * static_cast<double>(c.cols) / std::max(1, c.rows))));
        widths.push_back(w);
        width = std::max(width, w);
    }
    width = (width + 7) / 8 * 8;
    batch.width = width;
    batch.data.assign(static_cast<std::size_t>(batch.count) * 3 * height * width, 0.0f);
    for (int i = 0; i < batch.count; ++i) {
        cv::Mat resized;
        cv::resize(crops[i], resized, cv::Size(widths[i], height), 0, 0, cv::INTER_LINEAR);
        float* base = batch.data.data() + static_cast<std::size_t>(i) * 3 * height * width;
        for (int y = 0; y < height; ++y) {
            const auto* row = resized.ptr<cv::Vec3b>(y);
            for (int x = 0; x < widths[i]; ++x)
                for (int c = 0; c < 3; ++c)
                    base[(static_cast<std::size_t>(c) * height + y) * width + x] = row[x][c] / 127.5f - 1.0f;
        }
    }
    return batch;
}

std::vector<std::string> load_classes(const std::string& keys_path, std::string* error) {
    std::ifstream in(keys_path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read character list " + keys_path;
        return {};
    }
    std::vector<std::string> classes{""};
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        classes.push_back(line);
    }
    if (classes.size() == 1) {
        if (error) *error = "character list " + keys_path + " is empty";
        return {};
    }
    classes.emplace_back(" ");
    return classes;
}

CtcText ctc_decode(const float* probs, int steps, const std::vector<std::string>& classes, const CtcParams& params) {
    CtcText out;
    const int n = static_cast<int>(classes.size());
    if (n < 2 || steps <= 0 || probs == nullptr) return out;
    const int space = n - 1;
    const auto is_alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    int previous = 0;      // class of the previous frame
    float space_peak = 0;  // best space probability since the last emitted class
    bool last_was_space = false;
    double score_sum = 0;
    int score_count = 0;
    // A separator that may be a busy gap between two words read as a dash or
    // a dot. What follows decides: only a word after it makes it a gap; at
    // the line's end or before more punctuation it is real ("summer." or
    // "there--"), and dropping it there lost full stops and halved dashes.
    struct Pending {
        std::string symbol;
        float prob = 0;
        bool after_space = false;
    };
    std::optional<Pending> pending;
    const auto add_space = [&] {
        if (!out.text.empty() && !last_was_space) out.text += ' ';
        last_was_space = !out.text.empty();
    };
    const auto add_symbol = [&](const std::string& symbol, float prob) {
        out.text += symbol;
        last_was_space = false;
        score_sum += prob;
        ++score_count;
    };
    // Settles the pending separator before `next` (nothing at the line's end).
    const auto settle = [&](const std::string* next) {
        if (!pending) return;
        const bool word_follows = next && !next->empty() && is_alnum(next->front());
        // After a word a following space also makes it a gap; after a space
        // only a word does, so " - " between two words stays a dash.
        const bool space_follows = next && *next == " ";
        if (word_follows || (!pending->after_space && space_follows))
            add_space();
        else
            add_symbol(pending->symbol, pending->prob);
        pending.reset();
    };
    for (int t = 0; t < steps; ++t) {
        const float* row = probs + static_cast<std::size_t>(t) * n;
        const int best = static_cast<int>(std::max_element(row, row + n) - row);
        if (best == 0 || best == previous) {
            space_peak = std::max(space_peak, row[space]);
            previous = best;
            continue;
        }
        previous = best;
        const std::string& symbol = classes[best];
        if (best == space) {
            settle(&symbol);
            add_space();
            space_peak = 0;
            continue;
        }
        const bool gap_before = space_peak >= params.space_prob;
        if (pending && gap_before) {
            // A space between the separator and this symbol: it ends the gap.
            settle(&classes[space]);
            add_space();
        }
        settle(&symbol);
        const bool after_word = !out.text.empty() && is_alnum(out.text.back());
        const bool after_gap = last_was_space && out.text.size() >= 2 && is_alnum(out.text[out.text.size() - 2]);
        if (symbol.size() == 1 && std::strchr("-._", symbol[0]) != nullptr && (after_word || after_gap) &&
            row[space] >= params.separator_space_prob) {
            if (after_word && gap_before) add_space();
            pending = Pending{symbol, row[best], last_was_space};
            space_peak = 0;
            continue;
        }
        if (!out.text.empty() && !last_was_space && gap_before) out.text += ' ';
        add_symbol(symbol, row[best]);
        space_peak = 0;
    }
    settle(nullptr);
    if (score_count > 0) out.score = static_cast<float>(score_sum / score_count);
    return out;
}

std::string latin_punctuation(const std::string& text) {
    // Full-width and typographic forms the recogniser learnt from Chinese text.
    static const std::array<std::pair<const char*, char>, 14> FORMS{{
        {"\xEF\xBC\x8C", ','}, {"\xE3\x80\x82", '.'}, {"\xEF\xBC\x9A", ':'}, {"\xEF\xBC\x9B", ';'},
        {"\xEF\xBC\x81", '!'}, {"\xEF\xBC\x9F", '?'}, {"\xEF\xBC\x88", '('}, {"\xEF\xBC\x89", ')'},
        {"\xE2\x80\x9C", '"'}, {"\xE2\x80\x9D", '"'}, {"\xE2\x80\x98", '\''}, {"\xE2\x80\x99", '\''},
        {"\xEF\xBC\x82", '"'}, {"\xEF\xBC\x87", '\''},
    }};
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto* form = std::find_if(FORMS.begin(), FORMS.end(),
                                        [&](const auto& f) { return text.compare(i, std::strlen(f.first), f.first) == 0; });
        if (form == FORMS.end()) {
            out += text[i++];
            continue;
        }
        const std::size_t len = std::strlen(form->first);
        // Only between Latin text: in a Chinese sentence these forms are right.
        std::size_t before = out.size();
        while (before > 0 && out[before - 1] == ' ') --before;
        std::size_t after = i + len;
        while (after < text.size() && text[after] == ' ') ++after;
        const bool has_neighbour = before > 0 || after < text.size();
        const bool latin_before = before == 0 || ascii(out[before - 1]);
        const bool latin_after = after >= text.size() || ascii(text[after]);
        if (has_neighbour && latin_before && latin_after)
            out += form->second;
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

}  // namespace tolvaro::ocr::ppocr
