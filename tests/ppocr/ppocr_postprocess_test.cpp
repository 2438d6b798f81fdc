#include "ocr/ppocr/ppocr_postprocess.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/test_process.hpp"

namespace tolvaro::ocr::ppocr {
namespace {

// Classes: blank, a, b, c, a dash, then the space at the end.
const std::vector<std::string> CLASSES{"", "a", "b", "c", "-", " "};
constexpr int A = 1, B = 2, C = 3, DASH = 4, SPACE = 5;
const CtcParams PARAMS{0.05f, 0.05f};

// One frame per entry: the winning class with 0.9 and the space class with
// the given probability, the rest spread over the others: softmax-like rows.
std::vector<float> frames(const std::vector<std::pair<int, float>>& steps) {
    std::vector<float> probs;
    for (const auto& [best, space] : steps) {
        std::vector<float> row(CLASSES.size(), 0.0f);
        row[static_cast<std::size_t>(best)] = 0.9f;
        const float rest = 0.1f - (best == SPACE ? 0.0f : space);
        if (best != SPACE) row[SPACE] = space;
        for (std::size_t c = 0; c < row.size(); ++c)
            if (static_cast<int>(c) != best && static_cast<int>(c) != SPACE) row[c] += rest / 4;
        probs.insert(probs.end(), row.begin(), row.end());
    }
    return probs;
}

std::string decode(const std::vector<std::pair<int, float>>& steps, const CtcParams& params = PARAMS) {
    const auto probs = frames(steps);
    return ctc_decode(probs.data(), static_cast<int>(steps.size()), CLASSES, params).text;
}

TEST(CtcDecode, CollapsesRepeatsDropsBlanksAndKeepsLastClassAtLastStep) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> steps;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"repeats collapse", {{A, 0}, {A, 0}, {0, 0}, {B, 0}, {B, 0}}, "ab"},
        {"blank separates a double letter", {{A, 0}, {0, 0}, {A, 0}}, "aa"},
        {"all blank", {{0, 0}, {0, 0}}, ""},
        {"space class emitted directly", {{A, 0}, {SPACE, 0}, {B, 0}}, "a b"},
        // The last class on the last frame: an off-by-one in either loop drops it.
        {"last class at last step", {{C, 0}, {0, 0}, {SPACE, 0}}, "c "},
        {"last frame only", {{0, 0}, {0, 0}, {C, 0}}, "c"},
        {"no leading or doubled space", {{SPACE, 0}, {A, 0}, {SPACE, 0}, {0, 0}, {SPACE, 0}, {B, 0}}, "a b"},
        {"a real dash stays", {{A, 0}, {DASH, 0.001f}, {B, 0}}, "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.steps), c.expected) << c.name;
}

TEST(CtcDecode, RecoversSpacesTheRecogniserLeftSecondBest) {
    // Between b and c the space class peaks at 0.08 on a blank frame.
    const std::vector<std::pair<int, float>> gap{{A, 0}, {0, 0.001f}, {B, 0}, {0, 0.08f}, {0, 0.01f}, {C, 0}};
    EXPECT_EQ(decode(gap), "ab c");
    EXPECT_EQ(decode(gap, {0.1f, 0.05f}), "abc");
    // On the frame of a repeated letter it counts as well.
    EXPECT_EQ(decode({{A, 0}, {A, 0.2f}, {B, 0}}), "a b");
    // Never a space before the first character or twice.
    EXPECT_EQ(decode({{0, 0.5f}, {A, 0}, {0, 0.5f}, {SPACE, 0}, {0, 0.5f}, {B, 0}, {0, 0.5f}}), "a b");
    // A dash read over a busy gap, with the space as runner-up, is that space.
    EXPECT_EQ(decode({{A, 0}, {DASH, 0.07f}, {B, 0}}), "a b");
    EXPECT_EQ(decode({{A, 0}, {DASH, 0.07f}, {0, 0.3f}, {B, 0}}), "a b");
    // Not at the start of a line, where no word precedes it.
    EXPECT_EQ(decode({{DASH, 0.07f}, {A, 0}}), "-a");
}

TEST(CtcDecode, SeparatorIsAGapOnlyWhenAWordFollows) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> steps;
        std::string expected;
    };
    const std::vector<Case> cases{
        // What the space class says on the separator's frame cannot tell a
        // final full stop from a busy gap; only the next word can.
        {"at the line's end it stays", {{A, 0}, {DASH, 0.07f}, {0, 0.02f}}, "a-"},
        {"a doubled dash after a word stays whole", {{A, 0}, {DASH, 0.07f}, {0, 0}, {DASH, 0.07f}, {B, 0}}, "a--b"},
        {"after a word, then a space: the gap", {{A, 0}, {DASH, 0.07f}, {SPACE, 0}, {B, 0}}, "a b"},
        {"after a space, glued to the next word: the gap", {{A, 0}, {SPACE, 0}, {DASH, 0.3f}, {B, 0}}, "a b"},
        {"between two spaces it stays a dash", {{A, 0}, {SPACE, 0}, {DASH, 0.3f}, {SPACE, 0}, {B, 0}}, "a - b"},
        {"after a space, a sure dash stays", {{A, 0}, {SPACE, 0}, {DASH, 0.001f}, {B, 0}}, "a -b"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.steps), c.expected) << c.name;
    // A separator read as a gap does not count in the line's score; one kept does.
    const auto probs = frames({{A, 0}, {DASH, 0.07f}});
    EXPECT_EQ(ctc_decode(probs.data(), 2, CLASSES, PARAMS).text, "a-");
    EXPECT_NEAR(ctc_decode(probs.data(), 2, CLASSES, PARAMS).score, 0.9f, 1e-5);
}

TEST(CtcDecode, ScoreIsMeanOfEmittedCharacters) {
    std::vector<float> probs(3 * CLASSES.size(), 0.0f);
    probs[A] = 0.8f, probs[0] = 0.2f;                                          // frame 0: a
    probs[CLASSES.size() + SPACE] = 0.99f, probs[CLASSES.size()] = 0.01f;      // frame 1: space
    probs[2 * CLASSES.size() + B] = 0.6f, probs[2 * CLASSES.size() + 0] = 0.4f;  // frame 2: b
    const CtcText text = ctc_decode(probs.data(), 3, CLASSES, PARAMS);
    EXPECT_EQ(text.text, "a b");
    EXPECT_NEAR(text.score, 0.7f, 1e-5);
    EXPECT_EQ(ctc_decode(probs.data(), 0, CLASSES, PARAMS).text, "");
}

TEST(DetectorInputSize, ShorterSideBecomesLimitEachSideAMultipleOf32) {
    struct Case {
        cv::Size in, out;
    };
    for (const auto& c : std::vector<Case>{{{640, 90}, {1152, 160}},
                                           {{1280, 120}, {1696, 160}},
                                           {{90, 640}, {160, 1152}},
                                           {{160, 160}, {160, 160}},
                                           {{1920, 320}, {960, 160}},
                                           {{3000, 10}, {48000, 160}},
                                           {{10, 1}, {1600, 160}}}) {
        EXPECT_EQ(detector_input_size(c.in, 160), c.out) << c.in;
    }
    EXPECT_EQ(detector_input_size({0, 10}, 160), cv::Size(0, 0));
    // The bound on the longer side wins over the limit, never the other way round.
    EXPECT_EQ(detector_input_size({3000, 10}, 160, 8192), cv::Size(8192, 32));
    EXPECT_EQ(detector_input_size({10, 1000}, 160, 8192), cv::Size(96, 8192));
    EXPECT_EQ(detector_input_size({1280, 120}, 160, 8192), cv::Size(1696, 160));
}

TEST(Unclip, GrowsEverySideByAreaTimesRatioOverPerimeter) {
    const cv::RotatedRect grown = unclip(cv::RotatedRect({50, 20}, {60, 20}, 0), 1.5f);
    // 60 * 20 * 1.5 / 160 = 11.25 on each side.
    EXPECT_NEAR(grown.size.width, 82.5f, 1e-4);
    EXPECT_NEAR(grown.size.height, 42.5f, 1e-4);
    EXPECT_EQ(grown.center, cv::Point2f(50, 20));
}

TEST(OrderClockwise, StartsTopLeftWhateverTheInputOrder) {
    const Quad expected{cv::Point2f(1, 1), cv::Point2f(9, 2), cv::Point2f(8, 6), cv::Point2f(0, 5)};
    for (const Quad& in : {Quad{expected[2], expected[0], expected[3], expected[1]},
                           Quad{expected[3], expected[2], expected[1], expected[0]}})
        EXPECT_EQ(order_clockwise(in), expected);
}

// A probability map with two text lines: one word on top, two words side by
// side below (the right one given first), at half the image's scale.
TEST(DbBoxes, FindsUnclippedBoxesInReadingOrder) {
    cv::Mat prob(64, 160, CV_32F, cv::Scalar(0.02f));
    cv::rectangle(prob, cv::Rect(100, 40, 40, 10), cv::Scalar(0.9f), cv::FILLED);  // bottom right
    cv::rectangle(prob, cv::Rect(20, 8, 100, 12), cv::Scalar(0.95f), cv::FILLED);  // top
    cv::rectangle(prob, cv::Rect(10, 42, 60, 10), cv::Scalar(0.9f), cv::FILLED);   // bottom left, a little lower
    cv::rectangle(prob, cv::Rect(150, 2, 2, 2), cv::Scalar(0.9f), cv::FILLED);    // speck below min_size
    cv::rectangle(prob, cv::Rect(60, 30, 30, 4), cv::Scalar(0.4f), cv::FILLED);   // faint: under box_thresh

    std::vector<Quad> boxes = db_boxes(prob, {320, 128}, DbParams{});
    ASSERT_EQ(boxes.size(), 3u);
    sort_reading_order(boxes);
    // The top line: 100 x 12 grown by 100*12*1.5/224 ~ 8.04 per side (the
    // contour's own rectangle is one pixel narrower), then doubled.
    const Quad& top = boxes[0];
    EXPECT_NEAR(top[0].x, 2 * (20 - 8.0), 2.5);
    EXPECT_NEAR(top[0].y, 2 * (8 - 8.0), 2.5);
    EXPECT_NEAR(top[2].x, 2 * (119 + 8.0), 2.5);
    EXPECT_NEAR(top[2].y, 2 * (19 + 8.0), 2.5);
    EXPECT_LT(boxes[1][0].x, boxes[2][0].x);  // bottom line: left word first
    EXPECT_GT(boxes[1][0].y, top[2].y - 20);
    for (const auto& box : boxes)
        for (const auto& p : box) {
            EXPECT_GE(p.x, 0);
            EXPECT_LE(p.x, 320);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.y, 128);
        }
    EXPECT_TRUE(db_boxes(cv::Mat(64, 160, CV_32F, cv::Scalar(0.0f)), {320, 128}, DbParams{}).empty());
}

// At the detector's scale the dashes of "there --" are slivers a pixel high,
// each too thin to be a box of its own.
TEST(DbBoxes, LineTakesInTheSliversCloseBesideIt) {
    cv::Mat prob(64, 200, CV_32F, cv::Scalar(0.02f));
    cv::rectangle(prob, cv::Rect(20, 20, 60, 12), cv::Scalar(0.95f), cv::FILLED);
    cv::rectangle(prob, cv::Rect(83, 26, 4, 1), cv::Scalar(0.9f), cv::FILLED);   // 3 past the line's end
    cv::rectangle(prob, cv::Rect(90, 26, 4, 1), cv::Scalar(0.9f), cv::FILLED);   // 3 past that one
    cv::rectangle(prob, cv::Rect(140, 26, 4, 1), cv::Scalar(0.9f), cv::FILLED);  // far off: clutter
    cv::rectangle(prob, cv::Rect(84, 45, 4, 1), cv::Scalar(0.9f), cv::FILLED);   // below the line
    cv::rectangle(prob, cv::Rect(12, 26, 4, 1), cv::Scalar(0.4f), cv::FILLED);   // faint: under box_thresh
    const std::vector<Quad> boxes = db_boxes(prob, {400, 128}, DbParams{});
    ASSERT_EQ(boxes.size(), 1u);
    // 60 x 12 grows by about 7.4 per side; the second dash ends at 94.
    const Quad& line = boxes[0];
    EXPECT_NEAR(line[1].x, 2 * (94 + 7.4), 2.5);
    EXPECT_EQ(line[2].x, line[1].x);
    EXPECT_NEAR(line[0].x, 2 * (20 - 7.4), 2.5);
    EXPECT_EQ(line[3].x, line[0].x);
    EXPECT_NEAR(line[0].y, 2 * (20 - 7.4), 2.5);
    EXPECT_NEAR(line[2].y, 2 * (31 + 7.4), 2.5);
}

TEST(SortReadingOrder, SeparatesLinesThatDoNotOverlap) {
    auto box = [](float x, float y) {
        return Quad{cv::Point2f(x, y), cv::Point2f(x + 50, y), cv::Point2f(x + 50, y + 20), cv::Point2f(x, y + 20)};
    };
    std::vector<Quad> boxes{box(0, 40), box(200, 3), box(100, 0), box(300, 42)};
    sort_reading_order(boxes);
    EXPECT_EQ(boxes[0][0], cv::Point2f(100, 0));
    EXPECT_EQ(boxes[1][0], cv::Point2f(200, 3));
    EXPECT_EQ(boxes[2][0], cv::Point2f(0, 40));
    EXPECT_EQ(boxes[3][0], cv::Point2f(300, 42));
}

Quad rect(float x, float y, float w, float h) {
    return Quad{cv::Point2f(x, y), cv::Point2f(x + w, y), cv::Point2f(x + w, y + h), cv::Point2f(x, y + h)};
}

TEST(MergeLineBoxes, JoinsPiecesOfOneLineOnly) {
    struct Case {
        const char* name;
        std::vector<Quad> in;
        std::vector<Quad> out;
    };
    const Quad tilted{cv::Point2f(200, 0), cv::Point2f(300, 40), cv::Point2f(295, 60), cv::Point2f(195, 20)};
    const std::vector<Case> cases{
        {"overlapping pieces", {rect(0, 10, 100, 20), rect(90, 12, 80, 20)}, {rect(0, 10, 170, 22)}},
        {"a word gap", {rect(0, 10, 100, 20), rect(108, 10, 50, 20)}, {rect(0, 10, 158, 20)}},
        {"two captions far apart", {rect(0, 10, 100, 20), rect(130, 10, 50, 20)},
         {rect(0, 10, 100, 20), rect(130, 10, 50, 20)}},
        {"two lines", {rect(0, 10, 100, 20), rect(20, 32, 100, 20)}, {rect(0, 10, 100, 20), rect(20, 32, 100, 20)}},
        {"a tilted box", {rect(100, 10, 100, 20), tilted}, {rect(100, 10, 100, 20), tilted}},
    };
    for (const auto& c : cases) {
        std::vector<Quad> boxes = c.in;
        merge_line_boxes(boxes);
        EXPECT_EQ(boxes, c.out) << c.name;
    }
}

TEST(PadBox, GrowsAlongAndAcrossWithinTheImage) {
    EXPECT_EQ(pad_box(rect(50, 40, 100, 20), 0.25f, 0.5f, {640, 90}), rect(45, 30, 110, 40));
    EXPECT_EQ(pad_box(rect(2, 1, 100, 20), 0.25f, 0.5f, {104, 90}), rect(0, 0, 104, 31));
}

TEST(AcrossRoom, DownToTheLineBelowNoneUnderALineAbove) {
    // Two lines 6 pixels apart, a caption beside them, a line alone.
    const std::vector<Quad> lines{rect(0, 10, 100, 20), rect(20, 36, 100, 20), rect(300, 12, 50, 20)};
    const std::vector<AcrossRoom> room = across_room(lines);
    ASSERT_EQ(room.size(), 3u);
    EXPECT_TRUE(std::isinf(room[0].above));
    EXPECT_FLOAT_EQ(room[0].below, 6);
    EXPECT_FLOAT_EQ(room[1].above, 0);
    EXPECT_TRUE(std::isinf(room[1].below));
    EXPECT_TRUE(std::isinf(room[2].above) && std::isinf(room[2].below));
    // Overlapping boxes may not grow toward each other at all.
    const auto overlapping = across_room({rect(0, 10, 100, 20), rect(0, 25, 100, 20)});
    EXPECT_FLOAT_EQ(overlapping[0].below, 0);
    EXPECT_FLOAT_EQ(overlapping[1].above, 0);
    // A standing box keeps its whole crop, which is turned before reading.
    const auto standing = across_room({rect(0, 0, 20, 100), rect(0, 104, 100, 20)});
    EXPECT_TRUE(std::isinf(standing[0].above) && std::isinf(standing[0].below));
}

TEST(CoverNeighbours, RowsBeyondTheRoomTakeTheMeanColourWithinWithoutBars) {
    // A 20-row box grown by half its height: 10 rows above and below it. The
    // line above reaches in with a stroke crossing the first row within.
    cv::Mat crop(40, 8, CV_8UC3, cv::Scalar(40, 40, 40));
    crop.rowRange(0, 6).colRange(2, 4).setTo(cv::Scalar(255, 255, 255));
    crop.rowRange(30, 40).colRange(5, 7).setTo(cv::Scalar(0, 0, 0));  // dark, not the line's text
    cv::Mat covered = crop.clone();
    cover_neighbours(covered, 0.5f, AcrossRoom{6, std::numeric_limits<float>::infinity()});  // the outer 4 go
    ASSERT_EQ(covered.size(), crop.size());
    const cv::Scalar within = cv::mean(crop.rowRange(4, 40));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(covered.at<cv::Vec3b>(y, x)[c], within[c], 1) << y << "," << x;
    EXPECT_EQ(cv::norm(covered.rowRange(4, 40), crop.rowRange(4, 40)), 0);
    // No room below: the rows under the box go, the dark stroke with them.
    cv::Mat both = crop.clone();
    cover_neighbours(both, 0.5f, AcrossRoom{10, 0});
    EXPECT_EQ(cv::norm(both.rowRange(0, 30), crop.rowRange(0, 30)), 0);
    EXPECT_GT(both.at<cv::Vec3b>(35, 5)[0], 0);
    // A line alone keeps its whole crop.
    cv::Mat alone = crop.clone();
    cover_neighbours(alone, 0.5f, AcrossRoom{});
    EXPECT_EQ(cv::norm(alone, crop), 0);
}

// Lines that nearly touch: below the upper line's box its own descender and
// the lower line's ascender share the covered rows.
TEST(CoverNeighbours, BelowTheBoxTheLinesOwnDescendersStay) {
    cv::Mat crop(40, 24, CV_8UC3, cv::Scalar(40, 40, 40));  // box rows 10..29
    crop.rowRange(14, 36).colRange(3, 6).setTo(cv::Scalar(255, 255, 255));    // a stem through the box's edge
    crop.rowRange(33, 40).colRange(13, 18).setTo(cv::Scalar(0, 0, 0));       // the ascender's outline
    crop.rowRange(34, 40).colRange(14, 17).setTo(cv::Scalar(230, 255, 255));  // the ascender
    cv::Mat covered = crop.clone();
    cover_neighbours(covered, 0.5f, AcrossRoom{std::numeric_limits<float>::infinity(), 0});
    EXPECT_EQ(cv::norm(covered.rowRange(0, 30), crop.rowRange(0, 30)), 0);
    EXPECT_EQ(cv::norm(covered.rowRange(30, 37).colRange(2, 7), crop.rowRange(30, 37).colRange(2, 7)), 0);
    const cv::Scalar within = cv::mean(crop.rowRange(0, 30));
    for (int y = 30; y < 40; ++y)
        for (int x = 12; x < 24; ++x) EXPECT_NEAR(covered.at<cv::Vec3b>(y, x)[1], within[1], 1) << y << "," << x;
}

TEST(CropTextLine, StraightensTheBoxAndTurnsTallOnesUpright) {
    cv::Mat image(100, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::rectangle(image, cv::Rect(50, 20, 100, 30), cv::Scalar(255, 255, 255), cv::FILLED);
    const cv::Mat crop = crop_text_line(
        image, Quad{cv::Point2f(50, 20), cv::Point2f(150, 20), cv::Point2f(150, 50), cv::Point2f(50, 50)});
    EXPECT_EQ(crop.size(), cv::Size(100, 30));
    EXPECT_GT(cv::mean(crop)[0], 250);
    const cv::Mat tall = crop_text_line(
        image, Quad{cv::Point2f(10, 10), cv::Point2f(30, 10), cv::Point2f(30, 90), cv::Point2f(10, 90)});
    EXPECT_EQ(tall.size(), cv::Size(80, 20));
}

TEST(MakeDetInput, PlanarChannelsNormalisedPerChannel) {
    cv::Mat bgr(1, 2, CV_8UC3);
    bgr.at<cv::Vec3b>(0, 0) = {255, 0, 0};
    bgr.at<cv::Vec3b>(0, 1) = {0, 255, 128};
    const std::vector<float> data = make_det_input(bgr, {2, 1});
    ASSERT_EQ(data.size(), 6u);
    EXPECT_NEAR(data[0], (1.0f - 0.485f) / 0.229f, 1e-5);  // channel 0, x 0
    EXPECT_NEAR(data[1], -0.485f / 0.229f, 1e-5);          // channel 0, x 1
    EXPECT_NEAR(data[3], (1.0f - 0.456f) / 0.224f, 1e-5);  // channel 1, x 1
    EXPECT_NEAR(data[5], (128 / 255.0f - 0.406f) / 0.225f, 1e-5);
    // A grey image fills every channel, each with its own normalisation.
    const cv::Mat grey(1, 1, CV_8UC1, cv::Scalar(255));
    const std::vector<float> g = make_det_input(grey, {1, 1});
    ASSERT_EQ(g.size(), 3u);
    EXPECT_NEAR(g[0], (1.0f - 0.485f) / 0.229f, 1e-5);
    EXPECT_NEAR(g[2], (1.0f - 0.406f) / 0.225f, 1e-5);
}

TEST(Brightness, BrightestChannelSoYellowIsAsBrightAsWhite) {
    cv::Mat bgr(1, 3, CV_8UC3);
    bgr.at<cv::Vec3b>(0, 0) = {40, 225, 255};  // yellow
    bgr.at<cv::Vec3b>(0, 1) = {250, 250, 250};
    bgr.at<cv::Vec3b>(0, 2) = {200, 10, 10};   // saturated blue
    const cv::Mat b = brightness(bgr);
    ASSERT_EQ(b.type(), CV_8UC1);
    EXPECT_EQ(b.at<std::uint8_t>(0, 0), 255);
    EXPECT_EQ(b.at<std::uint8_t>(0, 1), 250);
    EXPECT_EQ(b.at<std::uint8_t>(0, 2), 200);
}

TEST(MakeRecBatch, ScalesToHeightPadsToCommonWidthAndNormalises) {
    const cv::Mat wide(20, 200, CV_8UC3, cv::Scalar(255, 0, 255));
    const cv::Mat narrow(20, 20, CV_8UC3, cv::Scalar(255, 255, 255));
    const RecBatch batch = make_rec_batch({wide, narrow}, 48);
    ASSERT_EQ(batch.count, 2);
    EXPECT_EQ(batch.height, 48);
    EXPECT_EQ(batch.width, 480);  // 200 * 48 / 20
    ASSERT_EQ(batch.data.size(), 2u * 3 * 48 * 480);
    const auto at = [&](int n, int c, int y, int x) {
        return batch.data[((static_cast<std::size_t>(n) * 3 + c) * 48 + y) * 480 + x];
    };
    EXPECT_FLOAT_EQ(at(0, 0, 10, 10), 1.0f);
    EXPECT_FLOAT_EQ(at(0, 1, 10, 10), -1.0f);
    EXPECT_FLOAT_EQ(at(1, 2, 10, 40), 1.0f);
    EXPECT_FLOAT_EQ(at(1, 2, 10, 100), 0.0f);  // padding
    // A lone short crop still gets the width the model was trained on.
    EXPECT_EQ(make_rec_batch({narrow}, 48).width, 320);
}

TEST(LoadClasses, AddsBlankFirstAndSpaceLast) {
    const std::string dir = testing::make_temp_dir("ppocr-keys");
    {
        std::ofstream(dir + "/keys.txt", std::ios::binary) << "a\r\nb\nc\n";
        std::ofstream(dir + "/empty.txt");
    }
    std::string error;
    EXPECT_EQ(load_classes(dir + "/keys.txt", &error), (std::vector<std::string>{"", "a", "b", "c", " "}));
    EXPECT_TRUE(load_classes(dir + "/empty.txt", &error).empty());
    EXPECT_NE(error.find("empty"), std::string::npos);
    EXPECT_TRUE(load_classes(dir + "/missing.txt", &error).empty());
    EXPECT_NE(error.find("missing.txt"), std::string::npos);
}

TEST(LatinPunctuation, AsciiAmongLatinTextChineseFormsElsewhere) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{
             {"\xE2\x80\x9CRun!\xE2\x80\x9D he said", "\"Run!\" he said"},
             {"Wait\xEF\xBC\x8C what\xEF\xBC\x9F", "Wait, what?"},
             {"I\xE2\x80\x99m here", "I'm here"},
             // Chinese on either side keeps the form.
             {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96", "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96"},
             {"OK\xEF\xBC\x8C\xE4\xB8\x96", "OK\xEF\xBC\x8C\xE4\xB8\x96"},
             {"\xEF\xBC\x9F", "\xEF\xBC\x9F"},
             {"plain text, untouched.", "plain text, untouched."},
         })
        EXPECT_EQ(latin_punctuation(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tolvaro::ocr::ppocr
