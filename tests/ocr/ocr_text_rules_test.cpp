/*
 * Checks the rules that turn text and pixels into the form the next stage needs, without starting
 * an OCR engine. On the way into Tesseract these are the image encoding and the option string,
 * which is edited as one string and then split into arguments. On the way back they are the
 * parsing of the word table, the scoring of its rows and the search for a missing language in
 * error messages. A separate table links language codes to names and platform tags. The functions
 * are called directly and share no state, so the tests can run in any order.
 */
#include "common/languages.hpp"
#include "ocr/ocr_engine.hpp"
#include "ocr/tesseract_runner.hpp"

#include <gtest/gtest.h>

using namespace tolvaro::ocr;

// Lines are trimmed one by one, empty ones are dropped and the rest joined by a single space.
// Spaces inside a line stay, so "b  c" keeps both of its own.
TEST(OcrTextRules, CleanTextJoinsTrimmedLines) {
    EXPECT_EQ(OCREngine::clean_text(" a \n\n b  c \n"), "a b  c");
    EXPECT_EQ(OCREngine::clean_text("one\r\ntwo\r\n"), "one two");
    EXPECT_EQ(OCREngine::clean_text(" \n \n"), "");
}

// The code may stand in quotes, without quotes or only as the name of a traineddata file, and
// letter case must not matter. A message with no code gives nullopt, which the engine answers by
// falling back to English.
TEST(OcrTextRules, MissingLanguageFromTesseractMessages) {
    struct Case {
        const char* message;
        std::optional<std::string> code;
    } cases[] = {
        {"Error opening data file /usr/share/tesseract-ocr/5/tessdata/fra.traineddata Please make sure the "
         "TESSDATA_PREFIX environment variable is set to your \"tessdata\" directory. Failed loading language 'fra' "
         "Tesseract couldn't load any languages!",
         "fra"},
        {"failed loading language deu", "deu"},
        {"read error in C:/tessdata/kor.traineddata", "kor"},
        {"Error opening data file /x/chi_sim.traineddata", "chi_sim"},
        {"Segmentation fault", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OCREngine::extract_missing_lang(c.message), c.code) << c.message;
}

TEST(OcrTextRules, ScoreIsMeanConfidenceTimesWordsUpToFive) {
    auto words = [](std::vector<std::pair<std::string, std::string>> rows) {
        std::vector<TesseractWord> out;
        for (auto& [t, c] : rows) out.push_back({t, c});
        return out;
    };
    // The mean is 80 and there are three words, so the score is 240.
    EXPECT_EQ(OCREngine::score_words(words({{"a", "90"}, {"b", "80"}, {"c", "70"}})),
              std::make_pair(std::string("a b c"), 240.0));
    // Eight words count as five: 60 * 5 = 300, not 480. Without the cap, long runs of weak clutter
    // could beat a short clear reading.
    EXPECT_DOUBLE_EQ(OCREngine::score_words(words(std::vector<std::pair<std::string, std::string>>(8, {"w", "60"}))).second,
                     300.0);
    // Non-words (-1), blank text and unreadable confidences are left out.
    EXPECT_EQ(OCREngine::score_words(words({{"", "-1"}, {" x ", "95"}, {"  ", "90"}, {"y", "n/a"}, {"z", "-1"}})),
              std::make_pair(std::string("x"), 95.0));
    // Confidence 0 still marks a word that was read. Its score of 0 stays above the -1 that means
    // no words at all, so the engine can tell the two apart.
    EXPECT_EQ(OCREngine::score_words(words({{"zero", "0"}})), std::make_pair(std::string("zero"), 0.0));
    EXPECT_EQ(OCREngine::score_words({}).second, -1.0);
}

TEST(OcrTextRules, TessdataDirOptionIsReplacedNotRepeated) {
    EXPECT_EQ(OCREngine::with_tessdata_dir("--oem 3 --psm 6", "/d"), R"(--oem 3 --psm 6 --tessdata-dir "/d")");
    // The old option goes together with its quoted value, although that contains a space, and the
    // new one is added at the end. The double space left behind closes up to one.
    EXPECT_EQ(OCREngine::with_tessdata_dir(R"(--oem 3 --tessdata-dir "/old dir"  --psm 6)", "/new"),
              R"(--oem 3 --psm 6 --tessdata-dir "/new")");
    // Every earlier occurrence is removed, not just the first.
    EXPECT_EQ(OCREngine::with_tessdata_dir(R"(--tessdata-dir "/a" --tessdata-dir "/b")", "/c"),
              R"(--tessdata-dir "/c")");
}

TEST(OcrTextRules, OptionStringSplitsLikeAShellWithoutExpansion) {
    using V = std::vector<std::string>;
    // Backslashes stay as they are inside double quotes. Treating them as escapes, as a shell may
    // do, would damage Windows paths.
    EXPECT_EQ(split_arguments(R"(--oem 3  --psm 6 --tessdata-dir "C:\Users\Ada Lovelace\tessdata")"),
              (V{"--oem", "3", "--psm", "6", "--tessdata-dir", R"(C:\Users\Ada Lovelace\tessdata)"}));
    // Dollar signs, brackets and semicolons are ordinary characters here; only spaces outside
    // quotes separate arguments.
    EXPECT_EQ(split_arguments("-c 'x=a b' $(rm -rf /) ;ls"), (V{"-c", "x=a b", "$(rm", "-rf", "/)", ";ls"}));
    // An empty pair of quotes is still an argument. Dropping it would leave --dir without its
    // value.
    EXPECT_EQ(split_arguments(R"(--dir "")"), (V{"--dir", ""}));
    EXPECT_TRUE(split_arguments("   ").empty());
}

TEST(OcrTextRules, ParsesTheWordTable) {
    const std::string tsv =
        "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
        "1\t1\t0\t0\t0\t0\t0\t0\t300\t60\t-1\t\n"
        "5\t1\t1\t1\t1\t1\t12\t21\t58\t19\t96.854652\tHello\n"
        "5\t1\t1\t1\t1\t2\t81\t21\t64\t19\t96.885056\tworld\r\n"
        "truncated\trow\n";
    auto words = parse_tsv(tsv);
    // Of the five lines, the header and the row with too few columns are skipped. The page row
    // with confidence -1 is kept, because leaving out non-words is the job of score_words.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].conf, "-1");
    EXPECT_EQ(words[0].text, "");
    EXPECT_EQ(words[1].text, "Hello");
    EXPECT_EQ(words[2].text, "world");
    // The confidence stays text as printed; score_words turns it into a number and decides what to
    // do when that fails.
    EXPECT_EQ(words[2].conf, "96.885056");
}

// One table names the languages under all their codes.
TEST(OcrTextRules, LanguageTable) {
    namespace lang = tolvaro::languages;
    // The ten languages of the default setting plus Turkish.
    EXPECT_EQ(lang::LANGUAGES.size(), 11u);
    EXPECT_EQ(lang::name_of_ocr_code("eng"), "İngilizce");
    EXPECT_EQ(lang::name_of_ocr_code("chi_sim"), "Çince");
    EXPECT_EQ(lang::name_of_ocr_code("tur"), "Türkçe");
    EXPECT_EQ(lang::name_of_ocr_code("ita"), std::nullopt);
    EXPECT_EQ(lang::name_of_ocr_code(""), std::nullopt);
    // Several detected codes may lead to one language, so the table cannot be searched by a single
    // code per entry.
    for (const char* code : {"zh-CN", "zh-TW", "zh"}) EXPECT_EQ(lang::name_of_detected_code(code), "Çince") << code;
    EXPECT_EQ(lang::name_of_detected_code("de"), "Almanca");
    // The target language is never named as a source, nor a code the table lacks.
    for (const char* code : {"tr", "it", "", "deu"}) EXPECT_EQ(lang::name_of_detected_code(code), std::nullopt) << code;
    EXPECT_EQ(lang::platform_tag_of("chi_sim"), "zh-Hans");
    EXPECT_EQ(lang::platform_tag_of("tur"), "tr");
    EXPECT_EQ(lang::platform_tag_of("ita"), std::nullopt);
    // Every language of the default setting has its name and its tag.
    for (const char* code : {"eng", "deu", "spa", "fra", "jpn", "kor", "chi_sim", "ara", "rus", "por"}) {
        EXPECT_TRUE(lang::name_of_ocr_code(code)) << code;
        EXPECT_TRUE(lang::platform_tag_of(code)) << code;
    }
}

TEST(OcrTextRules, ImagesReachTesseractAsBinaryPnm) {
    cv::Mat bgr(1, 2, CV_8UC3);
    bgr.at<cv::Vec3b>(0, 0) = {1, 2, 3};
    bgr.at<cv::Vec3b>(0, 1) = {4, 5, 6};
    // OpenCV holds the pixels as BGR and PNM wants RGB, so 1 2 3 is written as 3 2 1. The length
    // is given explicitly, 11 bytes of header and 6 of pixels, so that the comparison covers
    // exactly these bytes.
    EXPECT_EQ(tolvaro::ocr::encode_pnm(bgr), std::string("P6\n2 1\n255\n\x03\x02\x01\x06\x05\x04", 17));
    // A view into a wider image: rows are not contiguous.
    cv::Mat grey(2, 3, CV_8UC1);
    for (int i = 0; i < 6; ++i) grey.data[i] = static_cast<uchar>(10 + i);
    // The rows hold 10 11 12 and 13 14 15, and the view skips the first column, which leaves 11 12
    // and 14 15. Copying four bytes in one go would wrongly take in 13.
    EXPECT_EQ(tolvaro::ocr::encode_pnm(grey(cv::Rect(1, 0, 2, 2))), std::string("P5\n2 2\n255\n\x0b\x0c\x0e\x0f", 15));
    // An empty image, four channels and 16-bit samples give nullopt instead of a file with wrong
    // contents.
    EXPECT_EQ(tolvaro::ocr::encode_pnm(cv::Mat()), std::nullopt);
    EXPECT_EQ(tolvaro::ocr::encode_pnm(cv::Mat(2, 2, CV_8UC4)), std::nullopt);
    EXPECT_EQ(tolvaro::ocr::encode_pnm(cv::Mat(2, 2, CV_16UC1)), std::nullopt);
}
