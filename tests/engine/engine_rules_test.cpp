#include "roles/engine/engine_rules.hpp"

#include <gtest/gtest.h>

using namespace tolvaro::engine_rules;

TEST(EngineRules, SeveralLanguagesFollowTheSettingAndNameTheSource) {
    struct Case {
        std::string setting;
        std::optional<std::string> detected;
        bool several;
        std::string name;
    };
    const Case cases[] = {
        {"eng", std::nullopt, false, "İngilizce"},
        {"eng", "de", false, "İngilizce"},  // one language: detection is not consulted
        {"eng+deu", "de", true, "Almanca"},
        {"eng+deu", std::nullopt, true, ""},  // detection failed
        {"eng+deu", "xx", true, ""},          // a code without a Turkish name
        {"eng+", std::nullopt, false, "İngilizce"},
        {"+eng", std::nullopt, false, ""},  // the first piece is empty
        {"deu+", std::nullopt, false, "Almanca"},
        {"ita", std::nullopt, false, ""},
        {"", std::nullopt, false, ""},
        {"jpn+kor+chi_sim", "zh-CN", true, "Çince"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_several_languages(c.setting), c.several) << c.setting;
        EXPECT_EQ(source_language_name(c.setting, c.detected), c.name) << c.setting;
    }
    EXPECT_EQ(split_languages("eng++deu"), (std::vector<std::string>{"eng", "", "deu"}));
}

TEST(EngineRules, KnownWordsAreTheLowerCasedEnglishValues) {
    std::vector<nlohmann::json> rows = {
        {{"english", "Banana"}}, {{"english", "İSTANBUL"}}, {{"english", 42}}, {{"turkish", "muz"}}, "not a row",
    };
    EXPECT_EQ(known_word_set(rows), (std::set<std::string>{"banana", "i̇stanbul", ""}));
    EXPECT_TRUE(known_word_set({}).empty());
}

TEST(EngineRules, EverySaveOutcomeHasItsLine) {
    struct Case {
        bool success;
        std::string code, line;
    };
    const Case cases[] = {
        {true, "", "'ocean' sözlüğe eklendi!"},
        {false, "duplicate", "'ocean' zaten sözlüğünüzde mevcut."},
        {false, "no_session", "'ocean' kaydedilemedi - önce web panelinde giriş yapmalısın."},
        {false, "connection_error", "'ocean' kaydedilemedi - internet bağlantını kontrol et."},
        {false, "daily_limit", "Günlük yakalama limitine ulaştın - yarın devam edebilirsin."},
        {false, "Sunucu hatasi (503)", "'ocean' kaydedilemedi: Sunucu hatasi (503)"},
        {false, "Duplicate", "'ocean' kaydedilemedi: Duplicate"},  // codes compare exactly
    };
    for (const auto& c : cases) EXPECT_EQ(save_status_line("ocean", c.success, c.code), c.line) << c.code;
    EXPECT_EQ(saving_status_line("ocean"), "'ocean' kaydediliyor...");
}

TEST(EngineRules, LanguagePackLinesNameTheLanguageOrTheBareCode) {
    EXPECT_EQ(lang_pack_progress_line("deu", true), "Dil paketi kuruldu: Almanca");
    EXPECT_EQ(lang_pack_progress_line("jpn", false), "Dil paketi indirilemedi: Japonca (internet bağlantını kontrol et)");
    EXPECT_EQ(lang_pack_progress_line("ita", true), "Dil paketi kuruldu: ita");
    EXPECT_EQ(lang_pack_done_line(2), "2 yeni dil paketi kuruldu. Hazırsın!");
    EXPECT_EQ(lang_pack_done_line(0), std::nullopt);
}

TEST(EngineRules, WatchReadingsCompareAfterWhiteSpaceAndCase) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"Where were you?", "where  were\tyou?", true},
        {"  Where were you?\n", "Where were you?", true},
        {"Where were you?\nLast night.", "Where were you? Last night.", true},  // two lines read as one
        {"İSTANBUL", "i̇stanbul", true},                                          // Unicode, not ASCII, lower case
        {"Where were you?", "Where were you", false},                           // punctuation counts
        {"Where were you?", "Where are you?", false},
        {"", " \n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_sentence(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(normalized_sentence(" Open\u00a0the  DOOR "), "open the door");
}

TEST(EngineRules, AutoCaptureIsOnOnlyForTrue) {
    EXPECT_TRUE(auto_capture_enabled(true));
    for (const nlohmann::json& value : {nlohmann::json(false), nlohmann::json(nullptr), nlohmann::json("true"),
                                        nlohmann::json(1)})
        EXPECT_FALSE(auto_capture_enabled(value)) << value.dump();
}
