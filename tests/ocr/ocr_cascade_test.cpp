// The cascade's order, skipping and failure rules over stand-in engines.
#include "ocr/ocr_engine.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace tolvaro::ocr;
using tolvaro::testing::LogCapture;

namespace {

// Levels handed to LogCapture::count to narrow a count to one severity.
constexpr int WARNING = 30, ERROR = 40;

// The engine owns this object once the factory returns it, so the test cannot look inside it
// later. The call count and the image seen therefore go out through pointers into the fixture.
// Both pointers have no default and must be set before read_lines runs.
struct FakePrimary : PrimaryOcr {
    std::vector<std::string> lines;
    bool fail = false;
    std::atomic<int>* calls;
    cv::Mat* seen;
    std::vector<std::string> read_lines(const cv::Mat& rgb) override {
        // Counted before the throw, so a failing read still shows up as a call.
        ++*calls;
        // copyTo makes a deep copy, so the pixels can be checked after the engine's own image is
        // gone.
        rgb.copyTo(*seen);
        if (fail) throw std::runtime_error("session broke");
        return lines;
    }
};

// Candidate i is a 1x1 image holding the value i, so the script knows which
// candidate a pass reads.
int candidate_id(const cv::Mat& m) { return m.at<uchar>(0, 0); }

// Each pass is recorded first and then answered by the script. The records are mutable because run
// is const, and guarded because passes may arrive from several threads. A test must set the script
// before a pass runs, as calling an empty std::function throws.
struct FakeTesseract : TesseractRunner {
    std::function<TesseractPass(int candidate, const std::string& lang)> script;
    bool installed = true;
    mutable std::mutex mutex;
    mutable std::vector<std::pair<int, std::string>> passes;  // candidate, lang
    mutable std::vector<std::string> configs;

    TesseractPass run(const cv::Mat& image, const std::string&, const std::string& lang,
                      const std::string& config) const override {
        {
            // The lock covers only the recording. A script may wait for other passes to arrive,
            // and holding the mutex during that wait would keep them out and deadlock the test.
            std::lock_guard lock(mutex);
            passes.emplace_back(candidate_id(image), lang);
            configs.push_back(config);
        }
        return script(candidate_id(image), lang);
    }
    bool version_ok(const std::string&) const override { return installed; }
};

struct FakePlatform : PlatformOcr {
    PlatformOcrResult result;
    std::vector<std::string>* tags;
    PlatformOcrResult recognize(const cv::Mat&, const std::string& tag) override {
        tags->push_back(tag);
        return result;
    }
};

// Builds a successful pass. Confidences become text, since TesseractWord holds them as strings: 90
// turns into "90.000000".
TesseractPass words(std::vector<std::pair<std::string, double>> rows) {
    TesseractPass p;
    p.status = TesseractPass::Status::ok;
    for (auto& [t, c] : rows) p.words.push_back({t, std::to_string(c)});
    return p;
}
// A failure reported by Tesseract itself, with no words. The message matters, because the engine
// looks in it for the language to drop.
TesseractPass tesseract_error(std::string message) {
    return {TesseractPass::Status::tesseract_error, {}, std::move(message)};
}

// An existing file stands for a configured Tesseract path.
const std::string TESSERACT_PATH = "/bin/sh";

// A test sets the members that describe the fakes, then calls make, whose factories read them. The
// factories capture the fixture by pointer, so an engine must not outlive it. The Tesseract fake
// is shared rather than copied, so the test can read its recorded passes after the engine has run.
class Cascade : public ::testing::Test {
protected:
    std::unique_ptr<OCREngine> make(const std::string& languages, bool with_primary = true,
                                    bool with_platform = false, bool concurrent = false,
                                    const std::string& tesseract_path = TESSERACT_PATH) {
        OcrBackends b;
        b.tesseract = tesseract;
        b.create_primary = [this, with_primary](std::string* error) -> std::unique_ptr<PrimaryOcr> {
            // A missing primary engine is signalled by a null pointer together with a reason in
            // error, not by an exception.
            if (!with_primary) {
                *error = "models missing";
                return nullptr;
            }
            auto p = std::make_unique<FakePrimary>();
            // Lines and failure flag are copied when the factory runs. Changing primary_lines or
            // primary_fails afterwards affects only engines built later, which is why tests set
            // them before calling make.
            p->lines = primary_lines;
            p->fail = primary_fails;
            p->calls = &primary_calls;
            p->seen = &primary_input;
            return p;
        };
        b.load_platform_ocr = [this, with_platform]() -> std::unique_ptr<PlatformOcr> {
            // Counted before the null return, so an attempt to load counts even when there is no
            // platform engine to be had.
            ++platform_loads;
            if (!with_platform) return nullptr;
            auto p = std::make_unique<FakePlatform>();
            p->result = platform_result;
            p->tags = &platform_tags;
            return p;
        };
        b.create_pack_manager = [](std::optional<std::string> cmd) {
            return std::make_unique<LanguagePackManager>(cmd, "/nonexistent/fallback", std::nullopt);
        };
        b.run_tesseract_passes_concurrently = concurrent;
        return std::make_unique<OCREngine>(tesseract_path, languages, b);
    }

    // Five numbered candidates, counting how often the variants are made.
    OCREngine::PreprocessFn variants(int n = 5) {
        // n is copied but the fixture is captured by pointer. The counter it raises is a plain
        // int, so this function must not be called from several threads at once.
        return [this, n](const cv::Mat&) {
            ++preprocess_calls;
            std::vector<cv::Mat> out;
            for (int i = 0; i < n; ++i) out.emplace_back(1, 1, CV_8UC1, cv::Scalar(i));
            return out;
        };
    }

    cv::Mat image{8, 8, CV_8UC3, cv::Scalar(255, 0, 0)};  // pure blue in BGR
    std::shared_ptr<FakeTesseract> tesseract = std::make_shared<FakeTesseract>();
    // The outer spaces show where trimming happens: joined they give "  Hello world  ", which must
    // come out as "Hello world".
    std::vector<std::string> primary_lines{"  Hello", "world  "};
    bool primary_fails = false;
    std::atomic<int> primary_calls{0};
    cv::Mat primary_input;
    int preprocess_calls = 0;
    int platform_loads = 0;
    PlatformOcrResult platform_result{true, "line one \r\n line two\r\n", ""};
    std::vector<std::string> platform_tags;
};

}  // namespace

// All three engines are available here, so the zero counts can only come from the empty image and
// not from a missing engine.
TEST_F(Cascade, NullImageRunsNoEngine) {
    tesseract->script = [](int, const std::string&) { return words({{"x", 90}}); };
    auto ocr = make("eng", true, true);
    EXPECT_EQ(ocr->extract_text(cv::Mat(), variants()), "");
    EXPECT_EQ(primary_calls, 0);
    EXPECT_TRUE(tesseract->passes.empty());
    EXPECT_EQ(preprocess_calls, 0);
    EXPECT_EQ(platform_loads, 0);
}

TEST_F(Cascade, PrimaryEngineServesEnglishAndChineseOnly) {
    tesseract->script = [](int, const std::string&) { return words({{"tess", 90}}); };
    struct Case {
        const char* lang;
        // One language outside English and Chinese is enough to rule the primary out, as "eng+deu"
        // shows. The trailing plus in "eng+" leaves an empty part, which must not count as such a
        // language.
        bool primary;
    } cases[] = {{"eng", true}, {"eng+chi_sim", true}, {"eng+", true}, {"eng+deu", false}, {"tur", false}};
    for (const auto& c : cases) {
        // The counters belong to the fixture and outlive each engine, so every case has to start
        // from zero.
        primary_calls = 0;
        preprocess_calls = 0;
        tesseract->passes.clear();
        auto ocr = make(c.lang);
        auto text = ocr->extract_text(image, variants());
        if (c.primary) {
            // Lines joined by one space; only the outer ends are trimmed.
            EXPECT_EQ(text, "Hello world") << c.lang;
            EXPECT_EQ(primary_calls, 1) << c.lang;
            EXPECT_EQ(preprocess_calls, 0) << c.lang;
            EXPECT_TRUE(tesseract->passes.empty()) << c.lang;
            EXPECT_EQ(primary_input.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255)) << "not converted to RGB";
            EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0)) << "caller's image changed";
        } else {
            EXPECT_EQ(text, "tess") << c.lang;
            EXPECT_EQ(primary_calls, 0) << c.lang;
            EXPECT_EQ(preprocess_calls, 1) << c.lang;
            // Five variants, one pass each, and no retries because the script reports no missing
            // language.
            EXPECT_EQ(tesseract->passes.size(), 5u) << c.lang;
        }
    }
}

TEST_F(Cascade, PrimaryEmptyOrFailingFallsThroughToTesseract) {
    tesseract->script = [](int, const std::string&) { return words({{"tess", 90}}); };
    // An empty result and an exception are separate ways to fall through. This half covers the
    // empty one, the next half the exception.
    primary_lines = {};
    EXPECT_EQ(make("eng")->extract_text(image, variants()), "tess");

    LogCapture logs;
    primary_fails = true;
    EXPECT_EQ(make("eng")->extract_text(image, variants()), "tess");
    // The exception must not reach the caller; its text ends up in one warning instead.
    EXPECT_EQ(logs.count("session broke", WARNING), 1);

    // No variant function: the raw image is the one candidate.
    tesseract->passes.clear();
    EXPECT_EQ(make("eng", false)->extract_text(image), "tess");
    EXPECT_EQ(tesseract->passes.size(), 1u);
}

// A score is the mean confidence times the word count, with the count capped at five. Candidate 0
// gets 80 * 3 = 240, candidate 1 gets 60 * 5 = 300 although it has eight words, and candidate 3
// gets 75 * 4 = 300. Candidates 1 and 3 tie, so the earlier one must win.
TEST_F(Cascade, BestScoreWinsAndTiesKeepTheEarlierCandidate) {
    tesseract->script = [](int candidate, const std::string&) {
        switch (candidate) {
            case 0: return words({{"three", 90}, {"word", 80}, {"reading", 70}});  // 240
            case 1: return words(std::vector<std::pair<std::string, double>>(8, {"eight", 60}));  // 300
            case 2: return words({{"single", 95}});  // 95
            case 3: return words({{"tie", 100}, {"later", 50}, {"x", 60}, {"y", 90}});  // 300
            default: return TesseractPass{};
        }
    };
    // Concurrent passes may finish in any order, yet the tie must still go by candidate position,
    // so both modes have to give the same text.
    for (bool concurrent : {false, true}) {
        auto ocr = make("deu", false, false, concurrent);
        EXPECT_EQ(ocr->extract_text(image, variants()), "eight eight eight eight eight eight eight eight")
            << "concurrent=" << concurrent;
    }
    tesseract->script = [](int candidate, const std::string&) {
        // A word with confidence 0 scores 0, which must still beat candidates without words.
        // Treating 0 as nothing read would lose the text.
        return candidate == 2 ? words({{"zero", 0}}) : TesseractPass{};
    };
    EXPECT_EQ(make("deu", false)->extract_text(image, variants()), "zero");
}

TEST_F(Cascade, MissingLanguagesDropOneAtATimeWithOneWarningEach) {
    tesseract->script = [](int, const std::string& lang) {
        // deu is tested first, so a string holding both missing packs reports deu and only the
        // next attempt reports kor. The two messages also differ in form, so both ways of finding
        // the code are used.
        if (lang.find("deu") != std::string::npos) return tesseract_error("Failed loading language 'deu'");
        if (lang.find("kor") != std::string::npos)
            return tesseract_error("Error opening data file /x/tessdata/kor.traineddata");
        return words({{"ok", 80}});
    };
    for (bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent ? "concurrent" : "sequential");
        LogCapture logs;
        tesseract->passes.clear();
        auto ocr = make("eng+deu+kor", false, false, concurrent);
        EXPECT_EQ(ocr->extract_text(image, variants()), "ok");
        ASSERT_GE(tesseract->passes.size(), 5u);
        EXPECT_EQ(tesseract->passes[0].second, "eng+deu+kor");
        // Only the pack named in the message is gone; kor is still tried because nothing has
        // complained about it yet.
        EXPECT_EQ(tesseract->passes[1].second, "eng+kor");
        EXPECT_EQ(tesseract->passes.back().second, "eng");
        EXPECT_EQ(ocr->lang(), "eng");
        EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi (deu): Failed loading language 'deu'. 'eng+kor' ile devam "
                             "ediliyor. Eksik dil paketini Tesseract kurulumuna eklemen gerekebilir.",
                             WARNING),
                  1);
        EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi (kor)", WARNING), 1);
        // Two warnings for two packs, however many candidates were read: the reduced language
        // string carries over to later passes.
        EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi", WARNING), 2);
    }
    if (tesseract->passes.size() == 5u) ADD_FAILURE() << "concurrent passes that ran with kor were not retried";

    // Only language missing: back to English.
    auto only = make("deu", false);
    // Dropping deu leaves no language at all, so the engine must put eng in its place rather than
    // run with an empty string.
    only->extract_text(image, variants());
    EXPECT_EQ(only->lang(), "eng");
}

// The message names no language, so the whole string "eng+deu" serves as the key for the warning
// and eng replaces it. When eng fails too, that is a second key with its own warning.
TEST_F(Cascade, UnrecognisedTesseractErrorFallsBackToEnglishAndLogsOncePerKey) {
    LogCapture logs;
    tesseract->script = [](int, const std::string&) { return tesseract_error("something odd"); };
    auto ocr = make("eng+deu", false);
    EXPECT_EQ(ocr->extract_text(image, variants(2)), "");
    EXPECT_EQ(ocr->lang(), "eng");
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi (eng+deu): something odd. 'eng' ile devam", WARNING), 1);
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi (eng): something odd. 'eng' ile devam", WARNING), 1);
    // The same engine is used again on purpose. The warned keys are remembered per engine, so the
    // total stays at 2, while a new engine would warn afresh.
    ocr->extract_text(image, variants(2));
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi", WARNING), 2);
}

TEST_F(Cascade, OtherPassFailuresScoreNothing) {
    LogCapture logs;
    // A timeout says nothing about language packs. Candidate 0 just drops out, candidate 1 wins
    // with 50, and the language string stays whole for later captures.
    tesseract->script = [](int candidate, const std::string&) {
        if (candidate == 0) return TesseractPass{TesseractPass::Status::other_error, {}, "timed out"};
        return words({{"second", 50}});
    };
    auto ocr = make("eng+deu", false);
    EXPECT_EQ(ocr->extract_text(image, variants(2)), "second");
    EXPECT_EQ(logs.count("OCR confidence pass failed: timed out", WARNING), 1);
    EXPECT_EQ(ocr->lang(), "eng+deu");
}

// Four passes start with "eng+deu+fra" and all report deu. The first report removes it; the others
// come from an outdated string and must be recognised as such, or they would warn again or cost a
// language that works.
TEST_F(Cascade, OverlappingPassesReportingTheSameLanguageDropOnlyThatLanguage) {
    LogCapture logs;
    // Candidate 0 answers without touching this counter, so the wait is for candidates 1 to 4
    // alone. It ends only if all four really overlap; run one after another, the first would spin
    // forever. Retries pass straight through because the count is already 4.
    std::atomic<int> started{0};
    tesseract->script = [&](int candidate, const std::string& lang) {
        if (candidate == 0) return words({{"first", 10}});
        // Hold the four concurrent passes until all have read the same language string.
        ++started;
        while (started < 4) std::this_thread::yield();
        if (lang.find("deu") != std::string::npos) return tesseract_error("Failed loading language 'deu'");
        // One word at 10 ties with candidate 0's score, and the earlier candidate keeps the tie,
        // so this text must not appear.
        return words({{"never", 10}});
    };
    auto ocr = make("eng+deu+fra", false, false, true);
    EXPECT_EQ(ocr->extract_text(image, variants()), "first");
    EXPECT_EQ(ocr->lang(), "eng+fra");
    EXPECT_EQ(logs.count("OCR dil paketi yüklenemedi", WARNING), 1);
}

TEST_F(Cascade, PlatformOcrIsTheLastResortLoadedOnce) {
    // Passes without words make every capture go on to the last stage.
    tesseract->script = [](int, const std::string&) { return TesseractPass{}; };
    auto ocr = make("chi_sim+eng", false, true);
    EXPECT_EQ(platform_loads, 0);  // not at construction
    EXPECT_EQ(ocr->extract_text(image, variants()), "line one line two");
    EXPECT_EQ(ocr->extract_text(image, variants()), "line one line two");
    EXPECT_EQ(platform_loads, 1);
    // Two captures give two tags but only one load. The tag follows chi_sim, the first language in
    // the string.
    EXPECT_EQ(platform_tags, (std::vector<std::string>{"zh-Hans", "zh-Hans"}));

    platform_tags.clear();
    make("ita", false, true)->extract_text(image, variants());
    // ita has no tag in the language table, so English is asked for instead.
    EXPECT_EQ(platform_tags, std::vector<std::string>{"en"});

    LogCapture logs;
    // Set before make, because the factory copies the result into the fake.
    platform_result = {false, std::nullopt, "no language"};
    EXPECT_EQ(make("eng", false, true)->extract_text(image, variants()), "");
    EXPECT_EQ(logs.count("Windows Native OCR Error: no language", ERROR), 1);
}

TEST_F(Cascade, CheckInstalledAndConstruction) {
    tesseract->installed = false;
    {
        LogCapture logs;
        // An empty language string becomes eng. The path "auto-detect" sends the engine looking
        // for Tesseract, where version_ok now says no.
        auto ocr = make("", true, false, false, "auto-detect");
        EXPECT_EQ(ocr->lang(), "eng");
        EXPECT_EQ(ocr->custom_config(), "--oem 3 --psm 6");
        EXPECT_FALSE(ocr->tesseract_available());
        // PP-OCR alone counts even for languages it does not serve; those captures read nothing.
        EXPECT_TRUE(ocr->check_installed());
        // The primary engine already settles the question, so the platform engine is not loaded
        // just to answer it.
        EXPECT_EQ(platform_loads, 0);
        // No stage can read deu here: the primary does not serve it, Tesseract is absent and the
        // platform factory returns null.
        ocr = make("deu", true, false, false, "auto-detect");
        EXPECT_EQ(ocr->extract_text(image, variants()), "");
    }
    tesseract->installed = true;
    // The capture above may have tried to load the platform engine, so the count is cleared before
    // it is checked again.
    platform_loads = 0;
    {
        LogCapture logs;
        auto ocr = make("eng", false, false, false, "auto-detect");
        EXPECT_TRUE(ocr->tesseract_available());
        EXPECT_EQ(ocr->tesseract_cmd(), "tesseract");
        EXPECT_EQ(logs.count("Found Tesseract in system PATH"), 1);
        EXPECT_EQ(logs.count("failed to start", WARNING), 1);
        EXPECT_TRUE(ocr->check_installed());
        EXPECT_EQ(platform_loads, 0);
    }
    tesseract->installed = false;
    platform_loads = 0;
    EXPECT_FALSE(make("eng", false, false, false, "auto-detect")->check_installed());
    // With the other two engines gone, the check has to try the platform engine, and the failed
    // load still counts as one.
    EXPECT_EQ(platform_loads, 1);
    EXPECT_TRUE(make("eng", false, true, false, "auto-detect")->check_installed());
}

// Each thread should get "c4": one word per candidate gives the scores 50 to 54, so candidate 4
// wins. A capture that mixed in another thread's passes could return something else.
TEST_F(Cascade, ConcurrentCapturesShareOneEngine) {
    tesseract->script = [](int candidate, const std::string&) { return words({{"c" + std::to_string(candidate), 50.0 + candidate}}); };
    auto ocr = make("eng+deu", false);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { right += ocr->extract_text(image, [](const cv::Mat&) {
                                                 // The candidates are built locally instead of
                                                 // through variants(), whose plain int counter would
                                                 // be a data race between eight threads.
                                                 std::vector<cv::Mat> out;
                                                 for (int k = 0; k < 5; ++k) out.emplace_back(1, 1, CV_8UC1, cv::Scalar(k));
                                                 return out;
                                             }) == "c4"; });
    // The threads use locals of this test by reference, so they must end before the result is read
    // and those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(right, 8);
}
