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
        {false, "session_expired", "'ocean' kaydedilemedi - oturumunun süresi doldu, web panelinde yeniden giriş yap."},
        {false, "timeout", "'ocean' kaydedilemedi - sunucu zamanında yanıt vermedi, yeniden dene."},
        {false, "busy", "'ocean' şimdi kaydedilemedi - sırada çok fazla kayıt var, biraz sonra yeniden dene."},
        {false, "Sunucu hatasi (503)", "'ocean' kaydedilemedi: Sunucu hatasi (503)"},
        {false, "Duplicate", "'ocean' kaydedilemedi: Duplicate"},  // codes compare exactly
    };
    for (const auto& c : cases) EXPECT_EQ(save_status_line("ocean", c.success, c.code), c.line) << c.code;
    EXPECT_EQ(saving_status_line("ocean"), "'ocean' kaydediliyor...");
}

TEST(EngineRules, OnlyALandedOrDuplicateSaveCountsAsSaved) {
    EXPECT_TRUE(save_counts_as_saved(true, ""));
    EXPECT_TRUE(save_counts_as_saved(false, "duplicate"));  // a retried save that had landed meets a 409
    for (const char* code : {"no_session", "session_expired", "connection_error", "timeout", "daily_limit", "busy",
                             "Sunucu hatasi (500)"})
        EXPECT_FALSE(save_counts_as_saved(false, code)) << code;
    EXPECT_EQ(save_failure_reason("session_expired"), "Oturumunun süresi doldu, yeniden giriş yap.");
    EXPECT_EQ(save_failure_reason("Sunucu hatasi (500)"), "Kaydedilemedi: Sunucu hatasi (500)");
}

TEST(EngineRules, AMissingTranslationSaysWhyInWords) {
    using tolvaro::TranslationFailure;
    EXPECT_EQ(translation_failed_line(TranslationFailure::none), "");
    const std::string lead = "Alt yazı okundu, ama çevirisi alınamadı: ";
    EXPECT_EQ(translation_failed_line(TranslationFailure::no_connection),
              lead + "çeviri hizmetine ulaşılamadı, internet bağlantını kontrol et.");
    EXPECT_EQ(translation_failed_line(TranslationFailure::busy),
              lead + "çeviri hizmeti şu an yoğun ya da yanıt vermiyor, biraz sonra yeniden dene.");
    EXPECT_EQ(translation_failed_line(TranslationFailure::refused), lead + "çeviri hizmeti isteği geri çevirdi.");
    EXPECT_EQ(translation_failed_line(TranslationFailure::unusable), lead + "çeviri hizmetinin yanıtı kullanılamadı.");
}

TEST(EngineRules, AWindowMovesBesideTheRegionByTheShortestWay) {
    using tolvaro::CaptureRegion;
    const CaptureRegion screen{.top = 0, .left = 0, .width = 1600, .height = 900};
    const CaptureRegion subtitles{.top = 700, .left = 300, .width = 1000, .height = 120};
    struct Case {
        const char* what;
        CaptureRegion window;
        std::optional<CaptureRegion> place;
    };
    const Case cases[] = {
        {"clear of it: stays", {.top = 100, .left = 100, .width = 400, .height = 500},
         CaptureRegion{.top = 100, .left = 100, .width = 400, .height = 500}},
        {"low on it: above", {.top = 500, .left = 600, .width = 400, .height = 300},
         CaptureRegion{.top = 392, .left = 600, .width = 400, .height = 300}},
        {"near its left end: left of it", {.top = 650, .left = 200, .width = 200, .height = 200},
         CaptureRegion{.top = 650, .left = 92, .width = 200, .height = 200}},
        {"too tall for above or below, too wide for the sides", {.top = 100, .left = 200, .width = 1200, .height = 850},
         std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(place_outside(c.window, subtitles, screen), c.place) << c.what;
        if (c.place) EXPECT_FALSE(overlaps(*c.place, subtitles)) << c.what;
    }
    // The whole screen as the region: nowhere to go.
    EXPECT_EQ(place_outside({.top = 10, .left = 10, .width = 100, .height = 100}, screen, screen), std::nullopt);
    EXPECT_FALSE(overlaps({.top = 0, .left = 0, .width = 300, .height = 10}, subtitles));  // edges touching
    EXPECT_FALSE(overlaps({.top = 700, .left = 300, .width = 0, .height = 10}, subtitles));
}

TEST(EngineRules, LanguagePackLinesNameTheLanguageOrTheBareCode) {
    EXPECT_EQ(lang_pack_progress_line("deu", true), "Dil paketi kuruldu: Almanca");
    EXPECT_EQ(lang_pack_progress_line("jpn", false), "Dil paketi indirilemedi: Japonca (internet bağlantını kontrol et)");
    EXPECT_EQ(lang_pack_progress_line("ita", true), "Dil paketi kuruldu: ita");
    EXPECT_EQ(lang_pack_done_line(2), "2 yeni dil paketi kuruldu. Hazırsın!");
    EXPECT_EQ(lang_pack_done_line(0), std::nullopt);
}

TEST(EngineRules, AutoCaptureIsOnOnlyForTrue) {
    EXPECT_TRUE(auto_capture_enabled(true));
    for (const nlohmann::json& value : {nlohmann::json(false), nlohmann::json(nullptr), nlohmann::json("true"),
                                        nlohmann::json(1)})
        EXPECT_FALSE(auto_capture_enabled(value)) << value.dump();
}
