/*
 * Checks how a capture region travels from JSON to a screen rectangle, and how a captured image
 * becomes black-and-white variants. Regions are written and parsed, judged for validity, stored in
 * a ScreenCapture and clipped to screen bounds; the two captures tried here both end in an empty
 * image and one log entry. The preprocessing tests build their images in memory, so they need no
 * screen. Each test makes its own objects and shares no state with the others.
 */
#include "capture/screen_capture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <limits>

using tolvaro::CaptureRegion;
using tolvaro::capture::region_from_json;
using tolvaro::capture::region_to_json;
using tolvaro::capture::ScreenCapture;
using json = nlohmann::ordered_json;

TEST(RegionJson, EmitsKeysInSelectorOrderAndReadsBack) {
    CaptureRegion r{.top = -20, .left = -1920, .width = 640, .height = 90};
    // Compared as text because key order matters here: left comes before top, although the struct
    // is filled top first. Comparing parsed objects by key would not show the emitted order.
    EXPECT_EQ(region_to_json(r).dump(), R"({"left":-1920,"top":-20,"width":640,"height":90})");
    EXPECT_EQ(region_from_json(region_to_json(r)), r);
}

TEST(RegionJson, CutsFractionsTowardZeroAndRejectsBadValues) {
    auto r = region_from_json(json::parse(R"({"top":-3.7,"left":10.2,"width":640.9,"height":90})"));
    // Stops the test on an empty result, since the next line dereferences it. The cut is toward
    // zero, so -3.7 gives -3 where rounding down would give -4.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CaptureRegion{.top = -3, .left = 10, .width = 640, .height = 90}));

    for (const char* bad : {R"({"top":"x","left":0,"width":1,"height":1})", R"({"left":0,"width":1,"height":1})",
                            R"({"top":true,"left":0,"width":1,"height":1})",
                            R"({"top":1e20,"left":0,"width":1,"height":1})", R"([1,2,3,4])"}) {
        // Declared inside the loop so that each bad input has to set its own message; one left
        // from an earlier case cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(region_from_json(json::parse(bad), &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(ScreenCapture, ValidRegionRule) {
    struct Case {
        const char* region;
        bool valid;
    } cases[] = {
        {R"({"top":0,"left":0,"width":0,"height":0})", false},
        {R"({"top":0,"left":0,"width":0,"height":10})", false},
        {R"({"top":0,"left":0,"width":10,"height":0})", false},
        {R"({"top":-300,"left":-1920,"width":10,"height":10})", true},
        {R"({"top":0,"left":0,"width":640.9,"height":0.5})", false},
        {R"({"top":0,"left":0,"width":640.9,"height":1.5})", true},
        {R"({"top":0,"left":0,"height":10})", false},
        {R"({"top":0,"left":0,"width":"wide","height":10})", false},
        {R"({"top":"x","width":10,"height":10})", true},  // top and left are not examined
        {R"("not an object")", false},
    };
    // Sizes are judged after the fraction is cut: a height of 0.5 becomes 0 and fails, 1.5 becomes
    // 1 and passes.
    for (const auto& c : cases) EXPECT_EQ(ScreenCapture(json::parse(c.region)).has_valid_region(), c.valid) << c.region;
    EXPECT_FALSE(ScreenCapture().has_valid_region());
}

TEST(ScreenCapture, SetRegionReplacesAndClears) {
    ScreenCapture capture;
    capture.set_region(CaptureRegion{.top = 5, .left = 6, .width = 7, .height = 8});
    EXPECT_TRUE(capture.has_valid_region());
    EXPECT_EQ(capture.region(), (CaptureRegion{.top = 5, .left = 6, .width = 7, .height = 8}));
    // An all-zero region is how a selection is cleared.
    capture.set_region(CaptureRegion{});
    EXPECT_FALSE(capture.has_valid_region());

    // Stored unchanged: the fraction survives until the value is used.
    capture.set_region(json::parse(R"({"top":0,"left":0,"width":640.9,"height":90})"));
    // The two accessors differ on purpose: region_json gives back the stored 640.9, region the
    // converted 640.
    EXPECT_EQ(capture.region_json()->at("width").get<double>(), 640.9);
    EXPECT_EQ(capture.region()->width, 640);
}

TEST(ScreenCapture, CaptureWithoutRegionWarnsAndReturnsNothing) {
    tolvaro::testing::LogCapture logs;
    ScreenCapture capture(CaptureRegion{});
    EXPECT_TRUE(capture.capture().empty());
    EXPECT_EQ(logs.count("Capture requested without a selected region.", 30), 1);
}

// A region can pass has_valid_region and still fail here, because that check looks only at the
// size. The bad coordinate surfaces on capture, as an empty image and a logged error.
TEST(ScreenCapture, UnconvertibleCoordinateIsACaptureError) {
    tolvaro::testing::LogCapture logs;
    ScreenCapture capture(json::parse(R"({"top":"x","left":0,"width":10,"height":10})"));
    EXPECT_TRUE(capture.capture().empty());
    EXPECT_EQ(logs.count("Capture error: ", 40), 1);
    EXPECT_EQ(capture.region_json()->at("top"), "x");  // left unchanged
}

TEST(ScreenCapture, ClipRegionKeepsThePartInsideTheBounds) {
    const CaptureRegion screen{.top = 0, .left = 0, .width = 1600, .height = 900};
    struct Case {
        CaptureRegion region, expected;
    };
    // With left at big - 5 and width big, left + width does not fit an int, so the far edge has to
    // be worked out without int overflow.
    const int big = std::numeric_limits<int>::max();
    const Case cases[] = {
        {{.top = 100, .left = 100, .width = 640, .height = 90}, {.top = 100, .left = 100, .width = 640, .height = 90}},
        {{.top = 0, .left = 0, .width = 16000, .height = 16000}, screen},
        {{.top = -50, .left = -20, .width = 100, .height = 100}, {.top = 0, .left = 0, .width = 80, .height = 50}},
        {{.top = 850, .left = 1500, .width = 300, .height = 300}, {.top = 850, .left = 1500, .width = 100, .height = 50}},
        {{.top = 10, .left = big - 5, .width = big, .height = 10}, {}},  // far edge past the int range
        {{.top = 0, .left = 1600, .width = 10, .height = 10}, {}},       // touching is not overlapping
        {{.top = 0, .left = -3000, .width = 200, .height = 50}, {}},
        {{.top = 0, .left = 0, .width = 0, .height = 50}, {}},
    };
    // Clipping cuts the far edges as well as moving the origin: left -20 with width 100 ends at
    // 80, so 80 columns remain, not 100.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.region.left) + "," + std::to_string(c.region.top));
        EXPECT_EQ(tolvaro::capture::clip_region(c.region, screen), c.expected);
    }
}

namespace {

bool only_black_and_white(const cv::Mat& m) {
    // Marks pixels that are neither 0 nor 255. countNonZero takes a single channel, so the image
    // passed in must have one.
    cv::Mat not_binary = (m != 0) & (m != 255);
    return cv::countNonZero(not_binary) == 0;
}

}  // namespace

TEST(PreprocessImage, FiveBinaryVariantsTwiceTheSize) {
    cv::Mat img(30, 100, CV_8UC3);
    // The upper bound is exclusive, so the noise covers 0 to 255. The checks below concern size,
    // type and pairing, which do not depend on the pixel values drawn.
    cv::randu(img, 0, 256);
    cv::rectangle(img, {10, 5}, {60, 20}, {255, 255, 255}, cv::FILLED);
    auto variants = ScreenCapture::preprocess_image(img);
    // Fatal on a wrong count, because the variants are indexed further down.
    ASSERT_EQ(variants.size(), 5u);
    for (const auto& v : variants) {
        EXPECT_EQ(v.cols, 200);
        EXPECT_EQ(v.rows, 60);
        EXPECT_EQ(v.type(), CV_8UC1);
        EXPECT_TRUE(only_black_and_white(v));
    }
    // The order is part of the contract: each inverted variant mirrors the one before it.
    EXPECT_EQ(cv::countNonZero(variants[0] ^ ~variants[1]), 0);
    // The variants pair up as 0 with 1 and 2 with 3; the fifth has no inverted partner.
    EXPECT_EQ(cv::countNonZero(variants[2] ^ ~variants[3]), 0);
}

TEST(PreprocessImage, DarkTextOnBrightBoxComesOutBlackInTheFirstVariant) {
    cv::Mat img(40, 120, CV_8UC3, cv::Scalar(230, 230, 230));
    cv::rectangle(img, {20, 10}, {100, 30}, {10, 10, 10}, cv::FILLED);
    auto variants = ScreenCapture::preprocess_image(img);
    ASSERT_EQ(variants.size(), 5u);
    // Arguments are row, then column, in the doubled image: row 40, column 120 is source row 20,
    // column 60, inside the bar.
    EXPECT_EQ(variants[0].at<uchar>(40, 120), 0);    // the dark bar, enlarged
    EXPECT_EQ(variants[0].at<uchar>(4, 4), 255);     // the bright surround
    EXPECT_EQ(variants[4].at<uchar>(4, 4), 255);     // triangle mask keeps bright pixels
}

TEST(PreprocessImage, EmptyAndUniformImages) {
    EXPECT_TRUE(ScreenCapture::preprocess_image(cv::Mat()).empty());
    // A flat image has no contrast to split, so the test asks only for five binary results, not
    // for which colour each takes.
    auto variants = ScreenCapture::preprocess_image(cv::Mat(16, 16, CV_8UC3, cv::Scalar(90, 90, 90)));
    ASSERT_EQ(variants.size(), 5u);
    for (const auto& v : variants) EXPECT_TRUE(only_black_and_white(v));
}
