// PP-OCR over the band the watcher prepares: a subtitle over footage that
// looks like letters (outlined rings, bright boxes, a busy photo) reads as
// the same subtitle on a clean strip does, word gaps included, and the
// letters themselves reach the recogniser untouched.
#include "watch/change_detector.hpp"
#include "watch/text_mask.hpp"

#include "footage.hpp"
#include "ocr/ppocr/ppocr_engine.hpp"
#include "startup/runtime_paths.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <memory>
#include <string>

using namespace tolvaro::bench;
using tolvaro::ocr::PpOcrEngine;
using tolvaro::ocr::PpOcrSettings;
using tolvaro::watch::subtitle_for_reading;
using tolvaro::watch::band_signature;
using tolvaro::watch::ChangeDetector;
using tolvaro::watch::text_columns;
using tolvaro::watch::TextMask;
using tolvaro::watch::within_columns;

namespace {

using Footage = cv::Mat (*)(int);

const PpOcrEngine& engine() {
    static const std::unique_ptr<PpOcrEngine> shared = [] {
        std::string error;
        auto made = PpOcrEngine::create(PpOcrSettings::from_app_root(tolvaro::runtime_paths::app_root()), &error);
        EXPECT_TRUE(made) << error;
        return made;
    }();
    return *shared;
}

std::string read(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return engine().run(rgb).joined_text();
}

// The band of the sample at which the watcher reports the subtitle over
// `footage` from `first` on, prepared as it hands it on: the text's columns,
// what stood of the strokes within them. Also the band as grabbed.
struct Reported {
    cv::Mat band, prepared;
    cv::Rect columns;
};
Reported reported(Footage footage, const SubtitleOverlay& text, int first) {
    ChangeDetector detector;
    for (int sample = first; sample < first + 5; ++sample) {
        const cv::Mat band = draw_over(footage(sample), text);
        if (!detector.observe(band_signature(band))) continue;
        detector.accept();
        const TextMask strokes = detector.read_strokes();
        const cv::Rect columns = text_columns(strokes, band.size());
        const TextMask standing = within_columns(strokes, columns);
        const cv::Mat bgr = band(columns).clone();
        return {bgr, subtitle_for_reading(bgr, &standing), columns};
    }
    ADD_FAILURE() << "no report";
    return {};
}

}  // namespace

// One band in a dozen may still lose a word gap to a ring sitting in it; the
// band as grabbed loses more (a ring read as "O", a gap, a letter).
TEST(ReadingOverFootage, TheSubtitleReadsAsOnACleanStrip) {
    int bands = 0, exact = 0, exact_grabbed = 0;
    struct Case {
        const char* name;
        Footage footage;
        std::string line;
    };
    for (const Case& c : {Case{"rings", moving_rings, "We waited for you at the station."},
                          Case{"rings, short", moving_rings, "Is it over now?"},
                          Case{"shapes", moving_shapes, "That is not fair and you know it."},
                          Case{"photo", panning_photo, "He said he would try, but not today."}}) {
        SCOPED_TRACE(c.name);
        const SubtitleOverlay text = subtitle_overlay({c.line});
        for (int first = 0; first < 9; first += 3) {
            SCOPED_TRACE(first);
            const auto [band, prepared, columns] = reported(c.footage, text, first);
            if (band.empty()) continue;
            ++bands;
            const std::string got = read(prepared);
            exact += got == c.line;
            exact_grabbed += read(band) == c.line;
            if (got != c.line) std::printf("  read \"%s\" as \"%s\"\n", c.line.c_str(), got.c_str());
            // The letters and their outline are the band's own pixels.
            cv::Mat diff, letters;
            cv::absdiff(prepared, band, diff);
            cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
            cv::erode(text.where(columns), letters, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
            EXPECT_LT(cv::countNonZero((diff > 0) & (letters > 0)), 0.01 * cv::countNonZero(letters));
        }
    }
    EXPECT_GE(exact, bands - 1);
    EXPECT_GT(exact, exact_grabbed);
}

TEST(ReadingOverFootage, ACleanStripAndABandWithoutTextAreLeftAsTheyAre) {
    const cv::Mat black(FOOTAGE_HEIGHT, FOOTAGE_WIDTH, CV_8UC3, cv::Scalar(0, 0, 0));
    for (const cv::Mat& band : {draw_over(black, subtitle_overlay({"Then go."})), cv::Mat(FOOTAGE_HEIGHT, FOOTAGE_WIDTH, CV_8UC3, cv::Scalar(200, 200, 200))}) {
        const cv::Mat out = subtitle_for_reading(band);
        EXPECT_EQ(cv::countNonZero(cv::Mat(out != band).reshape(1)), 0);
    }
}
