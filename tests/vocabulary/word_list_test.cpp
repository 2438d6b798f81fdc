// Checks the curated CEFR list that ships with the web app.
#include "vocabulary/unicode_text.hpp"
#include "vocabulary/word_levels.hpp"

#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <set>

TEST(ShippedWordList, IsWellFormedUniqueAndSpreadOverLevelsAndCategories) {
    std::string text = tolvaro::testing::read_file(std::string(TOLVARO_TEST_SOURCE_DIR) + "/web-app/data/word-levels.json");
    ASSERT_FALSE(text.empty());
    nlohmann::json list = nlohmann::json::parse(text);
    ASSERT_TRUE(list.is_array());
    const std::set<std::string> levels = {"A1", "A2", "B1", "B2", "C1", "C2"};
    std::set<std::string> words;
    std::map<std::string, int> per_level, per_category;
    for (const auto& entry : list) {
        ASSERT_TRUE(entry.is_object());
        ASSERT_TRUE(entry.contains("word") && entry["word"].is_string()) << entry.dump();
        std::string word = entry["word"];
        // A missing key becomes an empty text here, which the level and category checks below then
        // reject.
        std::string level = entry.value("level", "");
        std::string category = entry.value("category", "");
        EXPECT_FALSE(word.empty());
        // Words must be listed already trimmed and in lower case, the form in which lookups
        // compare them. This also lets the duplicate check below catch entries that would differ
        // only in case or spacing.
        EXPECT_EQ(word, tolvaro::unicode_text::to_lower(tolvaro::unicode_text::trim(word))) << word;
        EXPECT_TRUE(words.insert(word).second) << "listed twice: " << word;
        EXPECT_TRUE(levels.count(level)) << word << " " << level;
        EXPECT_TRUE(tolvaro::word_levels::CATEGORY_TR.count(category)) << word << " " << category;
        ++per_level[level];
        ++per_category[category];
    }
    EXPECT_GE(words.size(), 1500u);
    // Since every category was checked against the known ones, equal sizes mean that none is left
    // without a word.
    EXPECT_EQ(per_category.size(), tolvaro::word_levels::CATEGORY_TR.size());
    // Each level needs a twentieth of the list, 75 of 1500 words. `operator[]` gives 0 for a level
    // that never occurred, so it fails here.
    for (const auto& level : levels) EXPECT_GE(per_level[level], static_cast<int>(words.size() / 20)) << level;
    for (const auto& [category, count] : per_category) EXPECT_GE(count, 20) << category;
}
