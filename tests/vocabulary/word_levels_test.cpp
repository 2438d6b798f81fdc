/*
 * Checks how a word gets its CEFR level and category: from a JSON list where it is listed with a
 * level, and from an estimate by length where it is not. Tests write small lists to temporary
 * files and build a table on each; the file is read once, on first use, and later lookups answer
 * from memory. Damaged files, changes after the read and a first use by several threads at once
 * are covered as well. The last test turns to the process-wide table and the list that ships with
 * the web app.
 */
#include "vocabulary/word_levels.hpp"

#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

using namespace tolvaro::word_levels;
using tolvaro::testing::LogCapture;

namespace {

// Every list gets its own temporary directory, so tests do not overwrite each other. The unnamed
// stream is destroyed at the end of its statement, which closes the file before a table can open
// it.
std::string write_list(const std::string& text) {
    std::string path = tolvaro::testing::make_temp_dir("tolvaro-levels") + "/word-levels.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Nine entries of which six words remain: "BANK" replaces "bank", and the blank and the missing
// word are skipped.
const char* LIST = R"([
  {"word": "Hello", "level": "A1", "category": "greetings"},
  {"word": "  Ephemeral ", "level": "", "category": "abstract"},
  {"word": "football", "level": "A2", "category": "sports"},
  {"word": "Çalışmak", "level": null, "category": "work", "note": "ignored"},
  {"word": "bank", "level": "A2", "category": "business"},
  {"word": "BANK", "level": "B1", "category": "nature"},
  {"word": "   ", "level": "C2", "category": "arts"},
  {"level": "C2", "category": "arts"},
  {"word": "kitchen", "category": "daily_life"}
])";

}  // namespace

// Counts letters, not bytes or characters. "don't" and "x-ray-42" both have four and reach A2.
// "çalışmak" has eight letters in eleven bytes; counted by bytes it would rank with "information"
// at C1 instead of B2.
TEST(EstimateLevel, CountsUnicodeLetters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "A1"},          {"cat", "A1"},           {"house", "A2"},      {"machine", "B1"},
        {"beautiful", "B2"}, {"information", "C1"},   {"extraordinary", "C2"}, {"don't", "A2"},
        {"çalışmak", "B2"},  {"x-ray-42", "A2"},      {"日本語", "A1"},        {"ışıkışık", "B2"},
    };
    for (const auto& [word, level] : cases) EXPECT_EQ(estimate_level(word), level) << word;
}

TEST(WordLevelTable, LooksUpNormalisedWordsWithTheirTurkishCategory) {
    WordLevelTable table(write_list(LIST));
    LogCapture logs;
    using P = LevelAndCategory;
    EXPECT_EQ(table.lookup("hello"), (P{"A1", "Selamlaşma"}));
    EXPECT_EQ(table.lookup(" Hello "), (P{"A1", "Selamlaşma"}));
    EXPECT_EQ(table.lookup("ephemeral"), (P{"B2", "Soyut"}));       // empty level: estimated
    EXPECT_EQ(table.lookup("football"), (P{"A2", ""}));             // unknown category
    EXPECT_EQ(table.lookup("Çalışmak"), (P{"B2", "İş"}));           // null level: estimated
    EXPECT_EQ(table.lookup("bank"), (P{"B1", "Doğa"}));             // the later entry wins
    EXPECT_EQ(table.lookup("kitchen"), (P{"B1", "Günlük Yaşam"}));  // missing level
    EXPECT_EQ(table.lookup("machine"), (P{"B1", ""}));              // not listed
    EXPECT_EQ(table.lookup(""), (P{"A1", ""}));
    EXPECT_EQ(table._load_lookup().size(), 6u);  // blank and missing words skipped
    EXPECT_EQ(logs.count("okunamadı"), 0);
}

TEST(WordLevelTable, ReadFailuresWarnOnceAndKeepWhatWasRead) {
    struct Case {
        const char* name;
        std::string path;
        std::size_t kept;
    };
    // Reading stops at the first bad element and keeps what came before it. In the third-element
    // case alpha and beta stay, while delta is lost although its own entry is sound.
    const std::vector<Case> cases = {
        {"missing file", tolvaro::testing::make_temp_dir("tolvaro-levels") + "/none.json", 0},
        {"not json", write_list("[{\"word\": \"cat\""), 0},
        {"not a list", write_list(R"({"word": "cat", "level": "A1"})"), 0},
        {"third element a text",
         write_list(R"([{"word":"alpha","level":"C1"},{"word":"beta","level":"C2"},"gamma",{"word":"delta","level":"A1"}])"),
         2},
        {"word not text", write_list(R"([{"word":"alpha","level":"C1"},{"word":7,"level":"A1"}])"), 1},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        WordLevelTable table(c.path);
        // Two lookups come before the log is checked, so a table that tried the file again each
        // time would warn more than once.
        table.lookup("alpha");
        table.lookup("delta");
        EXPECT_EQ(table._load_lookup().size(), c.kept) << c.name;
        EXPECT_EQ(logs.count("CEFR word-levels.json okunamadı: ", static_cast<int>(tolvaro::logging::Level::warning)), 1)
            << c.name;
        // A word that was not kept falls back to the estimate. Both have five letters, hence A2,
        // which differs from every level the lists give them and so shows where the answer came
        // from.
        EXPECT_EQ(table.lookup("alpha").first, c.kept > 0 ? "C1" : "A2") << c.name;
        EXPECT_EQ(table.lookup("delta").first, "A2") << c.name;
    }
}

TEST(WordLevelTable, IsReadOnceEvenWhenTheFileChangesLater) {
    std::string path = write_list(R"([{"word":"cat","level":"C2","category":"nature"}])");
    WordLevelTable table(path);
    EXPECT_EQ(table.lookup("cat").first, "C2");
    // Overwritten only after the first lookup has read the file. A second read would give B1 and
    // no category.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << R"([{"word":"cat","level":"B1"}])";
    EXPECT_EQ(table.lookup("cat"), (LevelAndCategory{"C2", "Doğa"}));
}

TEST(WordLevelTable, ConcurrentFirstUseBuildsOneTable) {
    LogCapture logs;
    WordLevelTable missing(tolvaro::testing::make_temp_dir("tolvaro-levels") + "/none.json");
    WordLevelTable present(write_list(LIST));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves; no lock is needed.
    std::vector<LevelAndCategory> answers(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            missing.lookup("cat");
            answers[i] = present.lookup("Hello");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(logs.count("okunamadı"), 1);
    for (const auto& a : answers) EXPECT_EQ(a, (LevelAndCategory{"A1", "Selamlaşma"}));
}

TEST(WordLevels, ProcessTableReadsTheShippedList) {
    // Compares the files themselves and not their paths, which may be spelled differently.
    EXPECT_TRUE(std::filesystem::equivalent(default_path(),
                                            tolvaro::testing::bin_path("../web-app/data/word-levels.json")));
    LogCapture logs;
    EXPECT_EQ(lookup(" Hello"), (LevelAndCategory{"A1", "Selamlaşma"}));
    EXPECT_EQ(lookup("zzzzzzzzzzzzzz").second, "");
    // Both calls must give the same object, so the process shares one table.
    EXPECT_EQ(&_load_lookup(), &_load_lookup());
    EXPECT_EQ(logs.count("okunamadı"), 0);
}
