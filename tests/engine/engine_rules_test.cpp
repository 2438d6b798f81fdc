/*
 * Checks the controller's pure rules: which language names, status lines and balloon texts it
 * shows, where a window moves to clear the subtitle region, and which values count as saved or
 * switched on. The larger tests run tables of inputs and expected results through one function, so
 * a new case is usually a new row. The Turkish texts are compared in full, so a change of wording
 * has to be made here as well.
 */
#include "roles/engine/engine_rules.hpp"

#include "common/word_types.hpp"

#include <gtest/gtest.h>

using namespace tolvaro::engine_rules;
namespace ocr = tolvaro::ocr;

TEST(EngineRules, SeveralLanguagesFollowTheSettingAndNameTheSource) {
    struct Case {
        std::string setting;
        std::optional<std::string> detected;
        bool several;
        std::string name;
    };
    // Only non-empty pieces make a setting count as several, so "eng+" is still one language. With
    // one language the name comes from the first piece, which is why "+eng" gives an empty name
    // although "eng" is known. With several, the detected code alone decides, and no name is
    // guessed when it is missing or unknown.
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
    // The empty piece between the two plus signs is kept, so a caller has to allow for empty
    // entries.
    EXPECT_EQ(split_languages("eng++deu"), (std::vector<std::string>{"eng", "", "deu"}));
}

TEST(EngineRules, EverySaveOutcomeHasItsLine) {
    using tolvaro::SaveOutcome;
    struct Case {
        tolvaro::SaveResult result;
        std::string line;
    };
    // Each line quotes the word except the daily limit's, which is about the day and not the word.
    // The status number appears only for server_error; the other rows leave it at its default.
    const Case cases[] = {
        {{SaveOutcome::saved}, "'ocean' sözlüğe eklendi!"},
        {{SaveOutcome::duplicate}, "'ocean' zaten sözlüğünüzde mevcut."},
        {{SaveOutcome::no_session}, "'ocean' kaydedilemedi - önce web panelinde giriş yapmalısın."},
        {{SaveOutcome::no_server},
         "'ocean' kaydedilemedi - Tolvaro sunucusu yanıt vermiyor; tepsiden Sözlüğü Aç ile başlatıp yeniden dene."},
        {{SaveOutcome::connection_error}, "'ocean' kaydedilemedi - internet bağlantını kontrol et."},
        {{SaveOutcome::daily_limit}, "Günlük yakalama limitine ulaştın - yarın devam edebilirsin."},
        {{SaveOutcome::session_expired},
         "'ocean' kaydedilemedi - oturumunun süresi doldu, web panelinde yeniden giriş yap."},
        {{SaveOutcome::timeout}, "'ocean' kaydedilemedi - sunucu zamanında yanıt vermedi, yeniden dene."},
        {{SaveOutcome::busy}, "'ocean' şimdi kaydedilemedi - sırada çok fazla kayıt var, biraz sonra yeniden dene."},
        {{SaveOutcome::server_error, 503}, "'ocean' kaydedilemedi: Sunucu hatası (503)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(save_status_line("ocean", c.result), c.line) << tolvaro::save_outcome_name(c.result.outcome);
    EXPECT_EQ(saving_status_line("ocean"), "'ocean' kaydediliyor…");
}

TEST(EngineRules, OnlyALandedOrDuplicateSaveCountsAsSaved) {
    using tolvaro::SaveOutcome;
    EXPECT_TRUE(save_counts_as_saved(SaveOutcome::saved));
    EXPECT_TRUE(save_counts_as_saved(SaveOutcome::duplicate));  // a retried save that had landed meets a 409
    // These eight and the two above are the ten outcomes in the table of the previous test. The
    // list is written by hand, so a new outcome is not checked until it is added.
    for (SaveOutcome outcome : {SaveOutcome::no_session, SaveOutcome::no_server, SaveOutcome::session_expired, SaveOutcome::connection_error,
                                SaveOutcome::timeout, SaveOutcome::daily_limit, SaveOutcome::busy,
                                SaveOutcome::server_error})
        EXPECT_FALSE(save_counts_as_saved(outcome)) << tolvaro::save_outcome_name(outcome);
    EXPECT_EQ(save_failure_reason({SaveOutcome::session_expired}), "Oturumunun süresi doldu, yeniden giriş yap.");
    EXPECT_EQ(save_failure_reason({SaveOutcome::server_error, 500}), "Kaydedilemedi: Sunucu hatası (500)");
    // A duplicate counts as saved, so there is no failure to explain and the reason is empty.
    EXPECT_EQ(save_failure_reason({SaveOutcome::duplicate}), "");
}

TEST(EngineRules, AMissingTranslationSaysWhyInWords) {
    using tolvaro::TranslationFailure;
    EXPECT_EQ(translation_failed_line(TranslationFailure::none), "");
    // The shared opening tells the user that reading worked and only the translation is missing;
    // with no failure there is no line at all.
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
    // The region covers 700 to 820 down and 300 to 1300 across, and a moved window keeps a gap of
    // 8. The low window goes to 700 - 300 - 8 = 392; below it would end at 1128, past the screen's
    // 900. The one near the left end goes to 300 - 200 - 8 = 92, a move of 108, where going above
    // would take 158. The last is 850 tall with 700 free above, and 1200 wide with 300 free on
    // either side.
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
        // Checked apart from the exact place, so a wrong expected value in the table cannot hide
        // an overlap.
        if (c.place) EXPECT_FALSE(overlaps(*c.place, subtitles)) << c.what;
    }
    // The whole screen as the region: nowhere to go.
    EXPECT_EQ(place_outside({.top = 10, .left = 10, .width = 100, .height = 100}, screen, screen), std::nullopt);
    EXPECT_FALSE(overlaps({.top = 0, .left = 0, .width = 300, .height = 10}, subtitles));  // edges touching
    // An empty rectangle overlaps nothing, even with its corner on the region's own.
    EXPECT_FALSE(overlaps({.top = 700, .left = 300, .width = 0, .height = 10}, subtitles));
}

TEST(EngineRules, LanguagePackLinesCountFailuresAndNameASingleOne) {
    using ocr::PackFailure;
    EXPECT_EQ(lang_pack_installed_line("deu"), "Dil paketi kuruldu: Almanca");
    EXPECT_EQ(lang_pack_installed_line("ita"), "Dil paketi kuruldu: ita");

    const ocr::PackResult deu{"deu", true}, spa{"spa", true};
    const ocr::PackResult por_offline{"por", false, PackFailure::network};
    // Enough failures of one kind to show that the summary gives a count and not a list of names.
    ocr::InstallResults eight_offline;
    for (const char* code : {"spa", "fra", "jpn", "kor", "chi_sim", "ara", "rus", "por"})
        eight_offline.push_back({code, false, PackFailure::network});
    struct Case {
        ocr::InstallResults results;
        bool user_asked;
        std::optional<std::string> line;
    };
    // An empty result is silent unless the user asked. One failure names its pack and the reason;
    // from two on there is just a number. Entries are counted, not distinct codes, so the same
    // Portuguese result given twice reads as 2. When some packs succeeded, their count comes first
    // and the failure text follows in the same line.
    const Case cases[] = {
        {{deu, spa}, false, "2 yeni dil paketi kuruldu. Hazırsın!"},
        {{}, false, std::nullopt},
        {{}, true, "Eksik dil paketi yok."},
        {eight_offline, false, "8 dil paketi indirilemedi; bağlantı gelince yeniden denenecek"},
        {{por_offline}, false, "Dil paketi indirilemedi: Portekizce (internet bağlantını kontrol et)"},
        {{{"jpn", false, PackFailure::server}}, true, "Dil paketi indirilemedi: Japonca (sunucu paketi vermedi)"},
        {{{"ita", false, PackFailure::incomplete}}, false, "Dil paketi indirilemedi: ita (indirme yarım kaldı)"},
        {{{"kor", false, PackFailure::disk}}, false, "Dil paketi indirilemedi: Korece (diske yazılamadı)"},
        {{{"kor", false, PackFailure::too_large}}, false, "Dil paketi indirilemedi: Korece (paket beklenenden büyük)"},
        {{deu, por_offline}, false,
         "1 yeni dil paketi kuruldu. Dil paketi indirilemedi: Portekizce (internet bağlantını kontrol et)"},
        {{deu, por_offline, por_offline}, false,
         "1 yeni dil paketi kuruldu. 2 dil paketi indirilemedi; bağlantı gelince yeniden denenecek"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message by its expected line, or "(none)" where no line is
        // expected.
        SCOPED_TRACE(c.line.value_or("(none)"));
        EXPECT_EQ(lang_pack_summary_line(c.results, c.user_asked), c.line);
    }
}

TEST(EngineRules, AutoCaptureIsOnOnlyForTrue) {
    EXPECT_TRUE(auto_capture_enabled(true));
    // The type has to match as well as the value: the string "true" and the number 1 leave auto
    // capture off.
    for (const nlohmann::json& value : {nlohmann::json(false), nlohmann::json(nullptr), nlohmann::json("true"),
                                        nlohmann::json(1)})
        EXPECT_FALSE(auto_capture_enabled(value)) << value.dump();
}

TEST(EngineRules, WordTypesReadInTurkishAndAnUnknownTypeAsItCame) {
    // Case and surrounding spaces are ignored, so " verb " is found, but the whole word must
    // match: "nouns" is not taken for "noun" and comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"noun", "isim"},          {"verb", "fiil"},         {"adjective", "sıfat"},   {"adverb", "zarf"},
        {"pronoun", "zamir"},      {"preposition", "edat"},  {"conjunction", "bağlaç"}, {"interjection", "ünlem"},
        {"determiner", "belirteç"}, {"article", "tanımlık"}, {"Noun", "isim"},         {" verb ", "fiil"},
        {"gerund", "gerund"},      {"", ""},                 {"nouns", "nouns"},
    };
    for (const auto& [english, turkish] : cases) EXPECT_EQ(tolvaro::word_types::turkish_name(english), turkish) << english;
}

TEST(EngineRules, TheStartBalloonNamesTheIconTheTrayShows) {
    EXPECT_NE(start_balloon_text(true).find("konuşma balonu simgesine"), std::string::npos);
    // The spaces make this look for T as a word of its own, not a letter inside another word.
    EXPECT_EQ(start_balloon_text(true).find(" T "), std::string::npos);
    EXPECT_NE(start_balloon_text(false).find("altın çerçeveli T simgesine"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check.
    EXPECT_EQ(start_balloon_text(false).rfind("Ekran okuyucu başlatıldı. ", 0), 0u);
}
