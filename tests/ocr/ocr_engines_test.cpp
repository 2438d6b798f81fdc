// The installed Tesseract and the shipped PP-OCR models reading subtitles
// that the test draws itself.
#include "capture/screen_capture.hpp"
#include "ocr/ocr_engine.hpp"
#include "strip_renderer.hpp"
#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace tolvaro;
using namespace tolvaro::ocr;
using capture::ScreenCapture;
using tolvaro::testing::LogCapture;

namespace {

// Both the text drawn into the strips and the text expected back, so the two cannot drift apart.
const std::string SENTENCE = "The quick brown fox jumps over";
const std::string SYSTEM_TESSDATA = "/usr/share/tesseract-ocr/5/tessdata";

// The easy strip: a box on a plain background without outline, clear enough for tests to demand
// the exact sentence.
cv::Mat boxed_subtitle() {
    bench::StripStyle style;
    style.background = bench::StripBackground::plain;
    style.boxed = true;
    style.outline = 0;
    return bench::render_strip({SENTENCE}, style);
}

// The hard strip. The seed is fixed so that each call asks for the same background.
cv::Mat busy_subtitle() {
    bench::StripStyle style;
    style.background = bench::StripBackground::busy;
    style.outline = 3;
    style.seed = 7;
    return bench::render_strip({SENTENCE}, style);
}

// Looks for each word on its own, so clutter between or around the words is tolerated but a lost
// or misread word is not.
void expect_all_words(const std::string& text) {
    for (const char* word : {"The", "quick", "brown", "fox", "jumps", "over"})
        EXPECT_NE(text.find(word), std::string::npos) << word << " missing from: " << text;
}

// The strips are drawn through the GUI toolkit, so an application object must exist before a test
// renders anything.
class RealEngines : public ::testing::Test {
protected:
    void SetUp() override { bench::ensure_gui_application(); }

    // Runs the real preprocessing and counts the calls, which tells whether a capture got as far
    // as the Tesseract stage.
    OCREngine::PreprocessFn counting_variants() {
        return [this](const cv::Mat& img) {
            ++preprocess_calls;
            return ScreenCapture::preprocess_image(img);
        };
    }
    int preprocess_calls = 0;
};

}  // namespace

TEST_F(RealEngines, TesseractStageReadsBoxedAndBusySubtitles) {
    OCREngine ocr("auto-detect", "eng");
    ASSERT_TRUE(ocr.tesseract_available());
    // The stage is called directly because extract_text would hand plain English to the primary
    // engine first.
    EXPECT_EQ(ocr.extract_with_tesseract(boxed_subtitle(), ScreenCapture::preprocess_image), SENTENCE);
    // Over footage Tesseract picks up clutter around the words; the words
    // themselves must come through.
    expect_all_words(ocr.extract_with_tesseract(busy_subtitle(), ScreenCapture::preprocess_image));
}

TEST_F(RealEngines, PpOcrReadsTheRawImageWithoutVariants) {
    OCREngine ocr("auto-detect", "eng");
    ASSERT_TRUE(ocr.has_primary_engine());
    EXPECT_EQ(ocr.extract_text(boxed_subtitle(), counting_variants()), SENTENCE);
    const auto busy = ocr.extract_text(busy_subtitle(), counting_variants());
    expect_all_words(busy);
    // The sentence has 30 characters, so at most 33 bytes may come back. The word check alone
    // would let added clutter pass.
    EXPECT_LE(busy.size(), SENTENCE.size() + 3) << busy;  // a stray mark at most, no clutter
    // The counter covers both captures above, so neither of them asked for variants.
    EXPECT_EQ(preprocess_calls, 0);
}

TEST_F(RealEngines, LanguagesOutsidePpOcrGoToTesseract) {
    OCREngine ocr("auto-detect", "eng+deu");
    EXPECT_EQ(ocr.extract_text(boxed_subtitle(), counting_variants()), SENTENCE);
    // The variants are made once per capture and shared by the passes, not made again for each
    // one.
    EXPECT_EQ(preprocess_calls, 1);
}

TEST_F(RealEngines, MissingPacksDropOneAtATimeOnRealTesseractMessages) {
    // Neither pack is installed here; Tesseract fails when no language loads.
    LogCapture logs;
    // Two steps are needed to reach English: fra is reported first and leaves "kor", then kor
    // fails as the only language and eng takes its place.
    OCREngine ocr("auto-detect", "fra+kor");
    EXPECT_EQ(ocr.extract_text(boxed_subtitle(), ScreenCapture::preprocess_image), SENTENCE);
    EXPECT_EQ(ocr.lang(), "eng");
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi (fra): ", 30), 1);
    EXPECT_EQ(logs.count("'kor' ile devam ediliyor", 30), 1);
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi (kor): ", 30), 1);
    // Both failures were recognised as language errors. Counted as other failures, they would have
    // left the language string unchanged.
    EXPECT_EQ(logs.count("OCR confidence pass failed"), 0);
    // The engine now holds eng and has already warned about both packs, so a second capture adds
    // no warning.
    ocr.extract_text(boxed_subtitle(), ScreenCapture::preprocess_image);
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi"), 2);
}

// The engine depends on this distinction: a Tesseract error makes it drop a language, while other
// failures only cost the one pass.
TEST_F(RealEngines, RunnerTellsTesseractErrorsFromOtherFailures) {
    TesseractRunner runner;
    cv::Mat img = boxed_subtitle();

    auto missing = runner.run(img, "tesseract", "fra", OCREngine::DEFAULT_CONFIG);
    EXPECT_EQ(missing.status, TesseractPass::Status::tesseract_error);
    EXPECT_NE(missing.message.find("Failed loading language 'fra'"), std::string::npos) << missing.message;

    // The language is one argument, never options or a command.
    auto injected = runner.run(img, "tesseract", "eng --tessdata-dir /nonexistent", OCREngine::DEFAULT_CONFIG);
    EXPECT_EQ(injected.status, TesseractPass::Status::tesseract_error);

    // The program cannot be started at all, so there is no Tesseract message to read a language
    // from.
    auto absent = runner.run(img, "/nonexistent/tesseract", "eng", OCREngine::DEFAULT_CONFIG);
    EXPECT_EQ(absent.status, TesseractPass::Status::other_error);

    const std::string dir = tolvaro::testing::make_temp_dir("tolvaro-ocr");
    const std::string hang = dir + "/hang.sh";
    // exec makes sleep replace the shell, so the process that the runner started is the one that
    // hangs and no child is left behind when it is stopped.
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(hang.c_str(), 0755);
    TesseractRunner quick;
    quick.timeout_seconds = 1.0;
    auto start = std::chrono::steady_clock::now();
    auto late = quick.run(img, hang, "eng", "");
    EXPECT_EQ(late.status, TesseractPass::Status::other_error);
    // The limit lies far above the 1 second timeout, to allow for a slow machine, and far below
    // the 60 seconds of sleep. Passing it shows that the runner did not wait for the script to
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(RealEngines, QuotedTessdataDirWithSpacesReachesTesseract) {
    namespace fs = std::filesystem;
    // The space in "tess data" is the point of the test: the path has to survive being quoted into
    // the option string and split into arguments again.
    const fs::path dir = fs::path(tolvaro::testing::make_temp_dir("tolvaro-ocr")) / "tess data";
    fs::create_directories(dir);
    // Only eng is copied, which leaves this folder without deu for the last check.
    fs::copy_file(fs::path(SYSTEM_TESSDATA) / "eng.traineddata", dir / "eng.traineddata");
    TesseractRunner runner;
    auto config = OCREngine::with_tessdata_dir(OCREngine::DEFAULT_CONFIG, dir.string());
    auto pass = runner.run(boxed_subtitle(), "tesseract", "eng", config);
    ASSERT_EQ(pass.status, TesseractPass::Status::ok) << pass.message;
    // score_words also joins the accepted words with spaces, so its first value can be compared
    // with the drawn sentence.
    EXPECT_EQ(OCREngine::score_words(pass.words).first, SENTENCE);
    // deu exists only in the system folder: the option really points Tesseract elsewhere.
    EXPECT_EQ(runner.run(boxed_subtitle(), "tesseract", "deu", config).status,
              TesseractPass::Status::tesseract_error);
}
