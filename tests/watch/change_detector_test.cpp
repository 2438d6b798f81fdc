#include "watch/change_detector.hpp"

#include "strip_renderer.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

using tolvaro::bench::render_strip;
using tolvaro::bench::StripBackground;
using tolvaro::bench::StripStyle;
using tolvaro::watch::band_signature;
using tolvaro::watch::ChangeDetector;
using tolvaro::watch::signature_distance;

namespace {

const std::string FIRST = "Where were you last night?";
const std::string SECOND = "We have to leave before the storm hits.";

StripStyle plain() {
    StripStyle style;
    style.background = StripBackground::plain;
    return style;
}

StripStyle busy(std::uint32_t seed) {
    StripStyle style;
    style.seed = seed;
    return style;
}

cv::Mat strip(const std::string& text, const StripStyle& style) {
    return render_strip(text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text}, style);
}

// `text` laid over `frame`: the pixels where the drawn text (fill and
// outline) differs from its bare plain background.
cv::Mat over(const cv::Mat& frame, const std::string& text) {
    const cv::Mat with = strip(text, plain());
    const cv::Mat without = strip("", plain());
    cv::Mat diff, mask;
    cv::absdiff(with, without, diff);
    cv::cvtColor(diff, mask, cv::COLOR_BGR2GRAY);
    cv::Mat out = frame.clone();
    with.copyTo(out, mask > 0);
    return out;
}

// A busy frame panned `dx` pixels to the left: video moving behind the band.
cv::Mat panned_video(int dx) {
    StripStyle style = busy(7);
    style.width = 640 + 200;
    return strip("", style)(cv::Rect(dx, 0, 640, 90)).clone();
}

// The frames of the sequence at which the detector reported a subtitle; each
// report is accepted, as the watcher does when no capture is running.
std::vector<int> reports(const std::vector<cv::Mat>& frames) {
    ChangeDetector detector;
    std::vector<int> at;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
        if (detector.observe(band_signature(frames[static_cast<std::size_t>(i)]))) {
            at.push_back(i);
            detector.accept();
        }
    }
    return at;
}

std::vector<cv::Mat> repeat(const cv::Mat& frame, int count) { return std::vector<cv::Mat>(count, frame); }

std::vector<cv::Mat> operator+(std::vector<cv::Mat> a, const std::vector<cv::Mat>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(ChangeDetector, ASubtitleIsReportedOnceWhenItHasStoodStillForTwoSamples) {
    const cv::Mat none = strip("", plain());
    const cv::Mat first = strip(FIRST, plain());
    const cv::Mat second = strip(SECOND, plain());

    // Appearing, staying, changing, disappearing.
    EXPECT_EQ(reports(repeat(none, 4) + repeat(first, 6) + repeat(second, 5) + repeat(none, 6)),
              (std::vector<int>{5, 11}));
    // A subtitle already there when watching starts is read too.
    EXPECT_EQ(reports(repeat(first, 3)), std::vector<int>{1});
    // One sample of a subtitle is not yet steady; a flicker between two starts nothing.
    EXPECT_TRUE(reports({none, first, none, second, none, first, second, first}).empty());
    // Gone and back: new again (the engine, not the detector, drops a repeated sentence).
    EXPECT_EQ(reports(repeat(first, 3) + repeat(none, 3) + repeat(first, 3)), (std::vector<int>{1, 7}));
    // Gone for one sample only (a blink between two samples) is no change.
    EXPECT_EQ(reports(repeat(first, 3) + repeat(none, 1) + repeat(first, 3)), std::vector<int>{1});
}

TEST(ChangeDetector, ASubtitleFadingInOverThreeFramesIsReadOnceComplete) {
    const cv::Mat none = strip("", busy(3));
    const cv::Mat full = over(none, FIRST);
    std::vector<cv::Mat> frames = repeat(none, 3);
    for (double alpha : {1.0 / 3, 2.0 / 3}) {
        cv::Mat step;
        cv::addWeighted(full, alpha, none, 1 - alpha, 0, step);
        frames.push_back(step);
    }
    frames = frames + repeat(full, 5);
    const std::vector<int> at = reports(frames);
    ASSERT_EQ(at.size(), 1u);
    // Reported on a complete frame, which is what the capture then reads.
    EXPECT_GE(at[0], 5);
}

TEST(ChangeDetector, VideoMovingBehindAnUnchangedSubtitleIsNoChange) {
    std::vector<cv::Mat> panning, cutting, bare_panning, bare_cutting;
    for (int i = 0; i < 12; ++i) {
        panning.push_back(over(panned_video(i * 12), FIRST));
        cutting.push_back(over(strip("", busy(100 + static_cast<std::uint32_t>(i))), FIRST));
        bare_panning.push_back(panned_video(i * 12));
        bare_cutting.push_back(strip("", busy(100 + static_cast<std::uint32_t>(i))));
    }
    EXPECT_EQ(reports(panning), std::vector<int>{1});
    EXPECT_EQ(reports(cutting), std::vector<int>{1});
    // The text changing while the video moves is still a change.
    std::vector<cv::Mat> changing = panning;
    for (int i = 6; i < 12; ++i) changing[static_cast<std::size_t>(i)] = over(panned_video(i * 12), SECOND);
    EXPECT_EQ(reports(changing), (std::vector<int>{1, 7}));
    // Video without a subtitle, moving or standing still, starts nothing.
    EXPECT_TRUE(reports(bare_panning).empty());
    EXPECT_TRUE(reports(bare_cutting).empty());
    EXPECT_TRUE(reports(repeat(bare_cutting[0], 5)).empty());
}

TEST(ChangeDetector, SubtitleStylesAreSeenAndTellTheirTextApart) {
    struct Case {
        const char* name;
        StripStyle style;
    };
    auto styled = [](auto change) {
        StripStyle style = busy(11);
        change(style);
        return style;
    };
    const Case cases[] = {
        {"white outlined on video", busy(11)},
        {"yellow outlined on video", styled([](StripStyle& s) { s.yellow = true; })},
        {"white in a box, no outline", styled([](StripStyle& s) { s.boxed = true, s.outline = 0; })},
        {"on blurred video", styled([](StripStyle& s) { s.background = StripBackground::blurred; })},
        {"JPEG-damaged", styled([](StripStyle& s) { s.jpeg_quality = 40; })},
        {"thin serif", styled([](StripStyle& s) { s.font_family = "DejaVu Serif", s.bold = false, s.outline = 2; })},
        {"plain dark frame", plain()},
        {"wide band", styled([](StripStyle& s) { s.width = 1280, s.height = 120; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto none = band_signature(strip("", c.style));
        const auto first = band_signature(strip(FIRST, c.style));
        const auto second = band_signature(strip(SECOND, c.style));
        StripStyle other_video = c.style;
        other_video.seed += 1000;
        const auto first_elsewhere = band_signature(strip(FIRST, other_video));
        EXPECT_TRUE(none.empty()) << none.text_pixels;
        EXPECT_FALSE(first.empty());
        EXPECT_FALSE(second.empty());
        EXPECT_GT(signature_distance(first, second), ChangeDetector::CHANGE_THRESHOLD);
        EXPECT_LE(signature_distance(first, first_elsewhere), ChangeDetector::CHANGE_THRESHOLD);
    }
    // Two lines that differ in one short word still differ.
    EXPECT_GT(signature_distance(band_signature(strip("I told you to wait here.", plain())),
                                 band_signature(strip("I told them to stay here.", plain()))),
              ChangeDetector::CHANGE_THRESHOLD);
}

TEST(ChangeDetector, AReportNotAcceptedComesAgainUntilItIs) {
    const auto first = band_signature(strip(FIRST, plain()));
    const auto none = band_signature(strip("", plain()));
    ChangeDetector detector;
    EXPECT_FALSE(detector.observe(none));
    EXPECT_FALSE(detector.changing());
    EXPECT_FALSE(detector.observe(first));
    EXPECT_TRUE(detector.changing());  // the confirming sample is due early
    // A capture was still running: the same band is reported at every sample.
    EXPECT_TRUE(detector.observe(first));
    EXPECT_FALSE(detector.changing());
    EXPECT_TRUE(detector.observe(first));
    detector.accept();
    EXPECT_FALSE(detector.observe(first));

    // After a pause the next two samples decide; what was read stays read.
    detector.restart();
    EXPECT_FALSE(detector.observe(first));
    EXPECT_FALSE(detector.observe(first));
    // Another region: the same picture counts as new.
    detector.reset();
    EXPECT_FALSE(detector.observe(first));
    EXPECT_TRUE(detector.observe(first));
}

TEST(ChangeDetector, EmptyAndOddInputGiveAnEmptySignature) {
    EXPECT_TRUE(band_signature(cv::Mat()).empty());
    EXPECT_TRUE(band_signature(cv::Mat(90, 640, CV_8UC1, cv::Scalar(255))).empty());
    EXPECT_TRUE(band_signature(cv::Mat(90, 640, CV_8UC3, cv::Scalar(255, 255, 255))).empty());  // all white
    EXPECT_TRUE(band_signature(cv::Mat(3, 5, CV_8UC4, cv::Scalar(0, 0, 0, 255))).empty());     // tiny
    cv::Mat bgra;
    cv::cvtColor(strip(FIRST, plain()), bgra, cv::COLOR_BGR2BGRA);
    EXPECT_FALSE(band_signature(bgra).empty());  // what the grabber delivers
}
