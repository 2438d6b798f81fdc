#include "ocr/ppocr/ppocr_engine.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "startup/runtime_paths.hpp"
#include "strip_renderer.hpp"
#include "support/log_capture.hpp"
#include "support/test_process.hpp"
#include "text_metrics.hpp"

namespace tolvaro::ocr {
namespace {

PpOcrSettings shipped_settings() { return PpOcrSettings::from_app_root(runtime_paths::app_root()); }

std::string read_all(const PpOcrResult& result) { return result.joined_text(); }

cv::Mat to_rgb(const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

class PpOcrEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        engine = PpOcrEngine::create(shipped_settings(), &error).release();
        ASSERT_NE(engine, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
    }
    static PpOcrEngine* engine;
};
PpOcrEngine* PpOcrEngineTest::engine = nullptr;

TEST_F(PpOcrEngineTest, ReadsSubtitleStripsCaseSensitively) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bench::StripStyle style;
    };
    bench::StripStyle busy;
    busy.seed = 11;
    bench::StripStyle yellow_jpeg;
    yellow_jpeg.yellow = true;
    yellow_jpeg.background = bench::StripBackground::blurred;
    yellow_jpeg.jpeg_quality = 40;
    yellow_jpeg.font_family = "Noto Sans";
    yellow_jpeg.seed = 5;
    bench::StripStyle boxed;
    boxed.background = bench::StripBackground::plain;
    boxed.boxed = true;
    boxed.outline = 0;
    boxed.bold = false;
    bench::StripStyle two_lines;
    two_lines.width = 1280;
    two_lines.height = 120;
    two_lines.pixel_size = 38;
    two_lines.seed = 3;
    const std::vector<Case> cases{
        {"outlined over a busy frame", {"Where were you last night, Anna?"}, busy},
        {"yellow, blurred, JPEG", {"We leave at 9:30, not later."}, yellow_jpeg},
        {"plain box", {"Don't open that door!"}, boxed},
        {"two lines in reading order", {"The bridge is closed.", "Take the north road instead."}, two_lines},
    };
    for (const auto& c : cases) {
        const cv::Mat strip = bench::render_strip(c.lines, c.style);
        const PpOcrResult result = engine->run(to_rgb(strip));
        std::string truth;
        for (const auto& l : c.lines) truth += (truth.empty() ? "" : " ") + l;
        const std::string read = read_all(result);
        EXPECT_LE(bench::edit_distance(read, truth), 2u) << c.name << ": read \"" << read << "\"";
        EXPECT_GT(result.detect_ms, 0) << c.name;
        for (const auto& line : result.lines) {
            EXPECT_GT(line.score, 0.5f) << c.name;
            for (const auto& p : line.box) {
                EXPECT_GE(p.x, 0);
                EXPECT_LE(p.x, strip.cols);
            }
        }
    }
}

// Strips that were misread: a dash invented in a word gap, a lone leading
// "I" outside the detector's box, an apostrophe dropped, a letter lost at a
// line's end beside the other line, a letter added or capitalised where a
// line's crop met the other line, "--" left out after a word. Each reads
// exactly, two lines as one sentence joined by one space. They are files,
// drawn once by bench::render_strip with the seed in their name (two lines
// at 26 px, the 1280x120 one at 38 px; strip_028 is the OCR benchmark's):
// each platform's font rasteriser draws other pixels, and these are the ones
// that were misread.
TEST_F(PpOcrEngineTest, ReadsOnceMisreadStripsExactly) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"seed_17.png", "His letter arrived three weeks too late."},
        {"seed_214.png", "I never thought I'd see you again."},
        {"seed_227.png", "I never thought I'd see you again."},
        {"seed_252.png", "I've never seen anything like it."},
        {"seed_231.png", "I didn't mean to hurt her."},
        {"seed_235.png", "They're right behind us! I can hear them."},
        {"seed_248.png", "They're right behind us! I can hear them."},
        {"seed_117.png", "Gentle waves washed colorful shells onto sandy beaches after storms."},
        {"seed_111.png", "Careful drivers slow down near schools because kids cross suddenly."},
        {"seed_113.png", "Famous painters sometimes destroy unfinished canvases they secretly dislike afterwards."},
        {"strip_028.png", "I was there -- but nobody listened to me."},
    };
    for (const auto& [file, truth] : cases) {
        const cv::Mat strip = cv::imread(std::string(TOLVARO_TEST_SOURCE_DIR "/tests/ppocr/misread/") + file);
        ASSERT_FALSE(strip.empty()) << file;
        EXPECT_EQ(read_all(engine->run(to_rgb(strip))), truth) << file;
    }
}

TEST_F(PpOcrEngineTest, EmptyFrameAndUnusableInputGiveNoLines) {
    const PpOcrResult blank = engine->run(cv::Mat(90, 640, CV_8UC3, cv::Scalar(30, 30, 30)));
    EXPECT_TRUE(blank.lines.empty());
    EXPECT_TRUE(blank.error.empty());
    // Footage between two subtitles: clutter must not come back as text, or
    // the cascade would never reach Tesseract.
    for (const auto background : {bench::StripBackground::busy, bench::StripBackground::blurred}) {
        bench::StripStyle style;
        style.background = background;
        style.seed = 17;
        EXPECT_TRUE(engine->run(to_rgb(bench::render_strip({}, style))).lines.empty());
    }
    // A sliver far thinner than any text: bounded, read without failing.
    EXPECT_TRUE(engine->run(cv::Mat(2, 4000, CV_8UC3, cv::Scalar(200, 200, 200))).error.empty());
    testing::LogCapture logs;
    EXPECT_FALSE(engine->run(cv::Mat()).error.empty());
    EXPECT_FALSE(engine->run(cv::Mat(90, 640, CV_8UC1, cv::Scalar(0))).error.empty());
    EXPECT_EQ(logs.count("PP-OCR needs"), 2);
}

TEST_F(PpOcrEngineTest, RunsFromSeveralThreadsAtOnce) {
    bench::StripStyle style;
    style.seed = 21;
    const cv::Mat rgb = to_rgb(bench::render_strip({"Keep your eyes open."}, style));
    const std::string expected = read_all(engine->run(rgb));
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> reads(4);
    std::vector<std::thread> threads;
    for (auto& r : reads) threads.emplace_back([&] { r = read_all(engine->run(rgb)); });
    for (auto& t : threads) t.join();
    for (const auto& r : reads) EXPECT_EQ(r, expected);
}

TEST(PpOcrEngineCreate, MissingOrMismatchedModelsGiveNullWithError) {
    const std::string dir = testing::make_temp_dir("ppocr-models");
    const PpOcrSettings shipped = shipped_settings();
    {
        std::ofstream(dir + "/garbage.onnx") << "not a model";
        // One character fewer than the model's classes: the count no longer matches.
        std::ifstream in(shipped.keys_path);
        std::ofstream out(dir + "/short_keys.txt");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) out << line << '\n';
    }
    struct Case {
        const char* name;
        PpOcrSettings settings;
        const char* error_part;
    };
    PpOcrSettings missing = shipped;
    missing.det_model_path = dir + "/nope.onnx";
    PpOcrSettings garbage = shipped;
    garbage.rec_model_path = dir + "/garbage.onnx";
    PpOcrSettings short_keys = shipped;
    short_keys.keys_path = dir + "/short_keys.txt";
    PpOcrSettings swapped = shipped;
    std::swap(swapped.det_model_path, swapped.rec_model_path);
    PpOcrSettings classifier = shipped;
    classifier.use_angle_cls = true;
    for (const auto& c : std::vector<Case>{{"missing", missing, "nope.onnx"},
                                           {"garbage", garbage, "ONNX Runtime"},
                                           {"short character list", short_keys, "classes"},
                                           {"det and rec swapped", swapped, "model"},
                                           {"classifier asked for", classifier, "classifier"}}) {
        testing::LogCapture logs;
        std::string error;
        EXPECT_EQ(PpOcrEngine::create(c.settings, &error), nullptr) << c.name;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(logs.count(error, static_cast<int>(logging::Level::error)), 1) << c.name;
    }
}

}  // namespace
}  // namespace tolvaro::ocr
