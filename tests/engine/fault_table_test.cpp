// One table of outside faults: each way a service can fail, against each
// service the engine uses (translation, dictionary, the session of the local
// server, the save at the backend). For each: what the panel and the cards
// say, that the engine goes on (the next capture or the retry completes),
// and what was stored (the lasting look-up cache, the backend's rows).
#include "engine_fixture.hpp"

#include "overlay/ui_test_helpers.hpp"
#include "overlay/word_widget.hpp"
#include "support/refusing_port.hpp"
#include "vocabulary/lookup_cache.hpp"

#include <QLabel>
#include <QPushButton>

#include <map>
#include <mutex>
#include <set>

using namespace tolvaro;
using namespace tolvaro::testing;
using overlay::WordWidget;

namespace {

enum class Service { translation, dictionary, session, save };
enum class Fault { unauthorized, server_error, too_many, not_json, wrong_shape, empty_array, dropped, time_out, no_network };

const char* name_of(Service s) {
    switch (s) {
        case Service::translation: return "Translation";
        case Service::dictionary: return "Dictionary";
        case Service::session: return "Session";
        case Service::save: return "Save";
    }
    return "";
}

const char* name_of(Fault f) {
    switch (f) {
        case Fault::unauthorized: return "Status401";
        case Fault::server_error: return "Status500";
        case Fault::too_many: return "Status429";
        case Fault::not_json: return "NotJson";
        case Fault::wrong_shape: return "WrongShape";
        case Fault::empty_array: return "EmptyArray";
        case Fault::dropped: return "Dropped";
        case Fault::time_out: return "TimeOut";
        case Fault::no_network: return "NoNetwork";
    }
    return "";
}

void PrintTo(Service s, std::ostream* out) { *out << name_of(s); }
void PrintTo(Fault f, std::ostream* out) { *out << name_of(f); }

// Past each client's own bound: translation 8 s, dictionary 5 s, session 2 s, insert 5 s.
int hang_ms(Service s) {
    switch (s) {
        case Service::translation: return 10000;
        case Service::session: return 4000;
        default: return 7000;
    }
}

// The faulty reply; `ok_status` is what the service sends with a body it
// calls good (a save answers 201).
StubResponse faulty(Fault f, Service s, int ok_status = 200) {
    StubResponse out;
    switch (f) {
        case Fault::unauthorized: return StubResponse::json(401, R"({"code":"PGRST301","message":"JWT expired"})");
        case Fault::server_error: return StubResponse::json(500, "<html>Internal Server Error</html>");
        case Fault::too_many: return StubResponse::json(429, "Too Many Requests");
        case Fault::not_json: return StubResponse::json(ok_status, "<html>sorry</html>");
        case Fault::wrong_shape: return StubResponse::json(ok_status, R"({"unexpected":true})");
        case Fault::empty_array: return StubResponse::json(ok_status, "[]");
        case Fault::dropped: out.drop = true; return out;
        case Fault::time_out: out = StubResponse::json(ok_status, "[]"); out.delay_ms = hang_ms(s); return out;
        case Fault::no_network: break;
    }
    return out;
}

// What the status line says of a sentence the service did not translate.
std::string translation_failed_line(Fault f) {
    const std::string lead = "Alt yazı okundu, ama çevirisi alınamadı: ";
    switch (f) {
        case Fault::unauthorized:
        case Fault::server_error: return lead + "çeviri hizmeti isteği geri çevirdi.";
        case Fault::too_many:
        case Fault::time_out:
            return lead + "çeviri hizmeti şu an yoğun ya da yanıt vermiyor, biraz sonra yeniden dene.";
        case Fault::dropped:
        case Fault::no_network: return lead + "çeviri hizmetine ulaşılamadı, internet bağlantını kontrol et.";
        default: return lead + "çeviri hizmetinin yanıtı kullanılamadı.";
    }
}

// Whether one of the card's labels reads `text`.
bool card_says(const overlay::WordWidget* card, const QString& text) {
    for (const QLabel* label : card->findChildren<QLabel*>())
        if (label->isVisibleTo(card) && label->text() == text) return true;
    return false;
}

const QString SUCCESS = QStringLiteral("Seçili bölgeden alt yazı okundu ve çevrildi.");
const QString NOT_TRANSLATED = QStringLiteral("(çeviri alınamadı)");

using Param = std::tuple<Service, Fault>;

class FaultTable : public EngineTest, public ::testing::WithParamInterface<Param> {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        std::tie(service, fault) = GetParam();
        write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
        show_subtitle("Open the door");
        // A signed-in user and a backend that keeps the rows it is sent.
        local_server.set_handler([](const StubRequest&) {
            return StubResponse::json(200, R"({"access_token":"tok-1","user_id":"u-1"})");
        });
        ::setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
        arm();
    }

    // The service under test goes wrong in its way.
    void arm() {
        if (fault == Fault::no_network) {
            const char* variable = service == Service::translation  ? "TOLVARO_TRANSLATE_URL"
                                   : service == Service::dictionary ? "TOLVARO_DICTIONARY_URL"
                                   : service == Service::session    ? "TOLVARO_LOCAL_SERVER_URL"
                                                                    : "SUPABASE_URL";
            ::setenv(variable, nowhere.url().c_str(), 1);
            return;
        }
        const StubResponse reply = faulty(fault, service, service == Service::save ? 201 : 200);
        switch (service) {
            case Service::translation: google.set_handler([reply](const StubRequest&) { return reply; }); break;
            case Service::dictionary: dictionary.set_handler([reply](const StubRequest&) { return reply; }); break;
            case Service::session: local_server.set_handler([reply](const StubRequest&) { return reply; }); break;
            case Service::save: post_reply = reply; break;
        }
    }

    StubResponse backend_reply(const StubRequest& r) {
        std::lock_guard lock(rows_mutex);
        if (r.method == "GET") {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& word : rows) list.push_back({{"english", word}});
            return StubResponse::json(200, list.dump());
        }
        const auto row = nlohmann::json::parse(r.body, nullptr, false);
        const std::string word = row.is_object() ? row.value("english", "") : "";
        if (rows.count(word)) return StubResponse::json(409, R"({"code":"23505","message":"duplicate key value"})");
        const StubResponse reply = post_reply;
        // A reply that never comes may still follow a row that landed.
        const bool lands = reply.status / 100 == 2 && !reply.drop;
        if (lands) rows.insert(word);
        return reply;
    }

    QList<WordWidget*> cards() const {
        return probe(*app->overlay()).words_widget->findChildren<WordWidget*>();
    }

    // A capture, to its end; the history entry says it ended.
    void capture_once() {
        const std::size_t before = app->overlay()->history().size();
        app->trigger_capture();
        ASSERT_TRUE(wait_for_history(before + 1, 60000)) << status().toStdString();
        flush_deferred_deletes();
    }

    // The first card's button, to the save's end.
    void save_first_card() {
        auto shown = cards();
        ASSERT_FALSE(shown.empty());
        WordWidget* card = shown.front();
        card->add_btn->click();
        ASSERT_EQ(status(), "'open' kaydediliyor…");
        ASSERT_TRUE(qt_wait_until([&] { return !status().endsWith("kaydediliyor…"); }, std::chrono::seconds(30)));
    }

    std::set<std::string> landed() {
        std::lock_guard lock(rows_mutex);
        return rows;
    }

    Service service{};
    Fault fault{};
    RefusingPort nowhere;
    std::mutex rows_mutex;
    std::set<std::string> rows;
    StubResponse post_reply = StubResponse::json(201, "");
    StubHttpServer backend{[this](const StubRequest& r) { return backend_reply(r); }};
};

}  // namespace

TEST_P(FaultTable, ThePanelTellsTheTruthAndTheEngineGoesOn) {
    app = start_engine();
    ASSERT_NO_FATAL_FAILURE(capture_once());
    const auto& entry = app->overlay()->history()[0];
    EXPECT_EQ(entry.sentence, "Open the door");
    auto shown = cards();
    ASSERT_EQ(shown.size(), 3u);
    auto lasting = LookupCache::in_user_data(DEFAULT_LOOKUP_CACHE_DAYS);

    switch (service) {
        case Service::translation: {
            // Read, shown, and said to be untranslated, with the reason in words.
            EXPECT_EQ(status().toStdString(), translation_failed_line(fault));
            EXPECT_EQ(probe(*app->overlay()).eng_label->text(), "EN: Open the door");
            EXPECT_EQ(probe(*app->overlay()).tr_label->text(), "TR: " + NOT_TRANSLATED);
            for (WordWidget* card : shown) EXPECT_EQ(card->translation_label->text(), NOT_TRANSLATED);
            for (const char* word : {"open", "the", "door"}) EXPECT_FALSE(lasting->translation(word, "tr")) << word;
            // The engine goes on: the next capture ends the same truthful way.
            ASSERT_NO_FATAL_FAILURE(capture_once());
            EXPECT_EQ(status().toStdString(), translation_failed_line(fault));
            break;
        }
        case Service::dictionary: {
            // Nothing to say about a word's type: the card simply has none.
            EXPECT_EQ(status(), SUCCESS);
            EXPECT_EQ(probe(*app->overlay()).tr_label->text(), "TR: tr:Open the door");
            for (WordWidget* card : shown) {
                EXPECT_EQ(card->translation_label->text(), "tr:" + QString::fromStdString(card->details.word));
                EXPECT_FALSE(card->word_markup().contains("(")) << card->details.word;
            }
            for (const char* word : {"open", "the", "door"}) EXPECT_FALSE(lasting->dictionary(word)) << word;
            ASSERT_NO_FATAL_FAILURE(capture_once());
            EXPECT_EQ(status(), SUCCESS);
            break;
        }
        case Service::session: {
            // No session to be had: no word is marked known, and a save says
            // to sign in, or, when the local server gave no answer at all,
            // that it does not answer (the words on this computer need no
            // account, so "sign in" would send the user the wrong way).
            const bool no_answer = fault == Fault::dropped || fault == Fault::time_out || fault == Fault::no_network;
            EXPECT_EQ(status(), SUCCESS);
            for (WordWidget* card : shown) EXPECT_FALSE(card->is_known);
            for (int attempt = 0; attempt < 2; ++attempt) {  // the retry meets the same answer
                ASSERT_NO_FATAL_FAILURE(save_first_card());
                WordWidget* card = cards().front();
                EXPECT_EQ(status(), no_answer ? "'open' kaydedilemedi - Tolvaro sunucusu yanıt vermiyor; tepsiden "
                                                "Sözlüğü Aç ile başlatıp yeniden dene."
                                              : "'open' kaydedilemedi - önce web panelinde giriş yapmalısın.");
                EXPECT_EQ(card->add_btn->text(), "Tekrar Dene");
                EXPECT_TRUE(card_says(card, no_answer ? "Tolvaro sunucusu yanıt vermiyor."
                                                      : "Önce web panelinde giriş yapmalısın."));
            }
            EXPECT_TRUE(landed().empty());
            break;
        }
        case Service::save: {
            ASSERT_NO_FATAL_FAILURE(save_first_card());
            WordWidget* card = cards().front();
            const bool landed_anyway = fault == Fault::not_json || fault == Fault::wrong_shape ||
                                       fault == Fault::empty_array;
            if (landed_anyway) {
                // A 2xx is a saved row, whatever its (unread) body.
                EXPECT_EQ(status(), "'open' sözlüğe eklendi!");
                EXPECT_EQ(card->add_btn->text(), "✓ Eklendi");
                EXPECT_EQ(landed(), std::set<std::string>{"open"});
                break;
            }
            const std::map<Fault, std::pair<std::string, std::string>> said = {
                {Fault::unauthorized,
                 {"'open' kaydedilemedi - oturumunun süresi doldu, web panelinde yeniden giriş yap.",
                  "Oturumunun süresi doldu, yeniden giriş yap."}},
                {Fault::server_error, {"'open' kaydedilemedi: Sunucu hatası (500)", "Kaydedilemedi: Sunucu hatası (500)"}},
                {Fault::too_many, {"'open' kaydedilemedi: Sunucu hatası (429)", "Kaydedilemedi: Sunucu hatası (429)"}},
                {Fault::dropped, {"'open' kaydedilemedi - internet bağlantını kontrol et.", "Bağlantı kurulamadı."}},
                {Fault::no_network, {"'open' kaydedilemedi - internet bağlantını kontrol et.", "Bağlantı kurulamadı."}},
                {Fault::time_out,
                 {"'open' kaydedilemedi - sunucu zamanında yanıt vermedi, yeniden dene.", "Sunucu zamanında yanıt vermedi."}},
            };
            EXPECT_EQ(status().toStdString(), said.at(fault).first);
            EXPECT_EQ(card->add_btn->text(), "Tekrar Dene");
            EXPECT_TRUE(card_says(card, QString::fromStdString(said.at(fault).second)));
            // The save that timed out had landed: its retry meets the row (409) and counts as saved.
            EXPECT_EQ(landed(), fault == Fault::time_out ? std::set<std::string>{"open"} : std::set<std::string>{});
            ASSERT_NO_FATAL_FAILURE(save_first_card());
            if (fault == Fault::time_out) {
                EXPECT_EQ(status(), "'open' zaten sözlüğünüzde mevcut.");
                EXPECT_EQ(card->add_btn->text(), "✓ Eklendi");
                EXPECT_FALSE(card_says(card, QString::fromStdString(said.at(fault).second)));
            } else {
                EXPECT_EQ(status().toStdString(), said.at(fault).first);
                EXPECT_EQ(card->add_btn->text(), "Tekrar Dene");
            }
            break;
        }
    }
    EXPECT_EQ(logs->count("Added word to dictionary: "), service == Service::save && landed().size() == 1 &&
                                                             fault != Fault::time_out
                                                         ? 1
                                                         : 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryServiceEveryFault, FaultTable,
    ::testing::Combine(::testing::Values(Service::translation, Service::dictionary, Service::session, Service::save),
                       ::testing::Values(Fault::unauthorized, Fault::server_error, Fault::too_many, Fault::not_json,
                                         Fault::wrong_shape, Fault::empty_array, Fault::dropped, Fault::time_out,
                                         Fault::no_network)),
    [](const ::testing::TestParamInfo<Param>& info) {
        return std::string(name_of(std::get<0>(info.param))) + "_" + name_of(std::get<1>(info.param));
    });
