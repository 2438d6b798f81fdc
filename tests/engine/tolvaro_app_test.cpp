#include "engine_fixture.hpp"

#include "capture/screen_capture.hpp"
#include "overlay/region_selector_window.hpp"
#include "overlay/ui_test_helpers.hpp"
#include "overlay/word_widget.hpp"
#include "roles/engine/app_icon.hpp"
#include "startup/config_manager.hpp"

#include <QApplication>
#include <QImage>
#include <QPushButton>

#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>

using namespace tolvaro;
using namespace tolvaro::testing;
using engine::TolvaroApp;
namespace fs = std::filesystem;

namespace {

constexpr int WARNING = static_cast<int>(logging::Level::warning);

const QString CAPTURING = QStringLiteral("Ekran yakalaniyor ve cevriliyor...");
const QString REGION_KEPT = QStringLiteral("Alt yazı bölgesi seçildi ve kaydedildi. Ekran Yakala ile çevirebilirsin.");

}  // namespace

TEST_F(EngineTest, FirstStartWritesTheDefaultsAndTheFirstCaptureAsksForARegion) {
    // No settings file: every configured pack the system lacks is tried (and
    // fails against the stand-in); wait for that so its lines do not interleave.
    int packs_reported = 0;
    app = start_engine();
    QObject::connect(app->worker_signals.get(), &engine::WorkerSignals::lang_pack_progress,
                     [&](const QString&, bool) { ++packs_reported; });

    EXPECT_EQ(read_config(), nlohmann::json(ConfigManager::DEFAULT_CONFIG));
    // In the user-data folder, never in the working directory.
    EXPECT_FALSE(fs::exists(work_dir + "/config.json"));
    EXPECT_EQ(probe(*app->overlay).region_btn->text(), "Bolge Sec");
    EXPECT_TRUE(probe(*app->overlay).clear_region_btn->isHidden());
    // The offscreen platform has no tray: the panel stands in for it.
    EXPECT_EQ(app->tray, nullptr);
    EXPECT_EQ(logs->count("System tray is not available. Keeping overlay visible instead.", WARNING), 1);
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay->isVisible(); }));
    qt_wait_until([&] { return packs_reported == 8; }, std::chrono::seconds(30));
    EXPECT_EQ(packs_reported, 8);  // spa fra jpn kor chi_sim ara rus por

    app->trigger_capture();
    EXPECT_EQ(status(), "Once Bolge Sec ile alt yazi alanini secmelisin.");
    ASSERT_TRUE(app->region_selector);
    EXPECT_TRUE(app->region_selector->isVisible());
    EXPECT_FALSE(app->region_selector->selected_rect);
    EXPECT_FALSE(app->overlay->isVisible());
    EXPECT_EQ(google.request_count(), 0u);
}

TEST_F(EngineTest, RegionConfirmCancelAndClearReachTheSettingsFile) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();

    probe(*app->overlay).region_btn->click();
    QPointer<overlay::RegionSelectorWindow> first = app->region_selector;
    ASSERT_TRUE(first);
    EXPECT_FALSE(app->overlay->isVisible());
    first->selected_rect = QRect(40, 50, 300, 60);
    const QPoint global = first->mapToGlobal(QPoint(40, 50));
    first->confirm_selection();
    const nlohmann::json chosen = {{"left", global.x()}, {"top", global.y()}, {"width", 300}, {"height", 60}};
    // The finished-with-true that follows adds no line of its own.
    EXPECT_EQ(status(), REGION_KEPT);
    EXPECT_EQ(read_config()["capture_region"], chosen);
    EXPECT_EQ(probe(*app->overlay).region_btn->text(), "Bolge Guncelle");
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay->isVisible(); }));

    // A restart begins with that region.
    app.reset();
    flush_deferred_deletes();
    EXPECT_FALSE(first);  // the closed selector was deleted
    app = start_engine();
    EXPECT_EQ(probe(*app->overlay).region_btn->text(), "Bolge Guncelle");
    EXPECT_FALSE(probe(*app->overlay).clear_region_btn->isHidden());

    // Cancelling keeps it; the selector offered it for adjustment.
    app->start_region_selection();
    ASSERT_TRUE(app->region_selector);
    EXPECT_EQ(app->region_selector->selected_rect, QRect(40, 50, 300, 60));
    app->region_selector->cancel_selection();
    EXPECT_EQ(status(), "Bolge secimi iptal edildi.");
    EXPECT_EQ(read_config()["capture_region"], chosen);
    EXPECT_TRUE(app->capture->has_valid_region());

    // A second selection replaces an older one still open.
    app->start_region_selection();
    QPointer<overlay::RegionSelectorWindow> older = app->region_selector;
    app->start_region_selection();
    flush_deferred_deletes();
    EXPECT_FALSE(older);
    ASSERT_TRUE(app->region_selector);
    app->region_selector->cancel_selection();

    probe(*app->overlay).clear_region_btn->click();
    EXPECT_EQ(status(), "Secili bolge silindi. Devam etmek icin yeniden Bolge Sec kullan.");
    EXPECT_EQ(read_config()["capture_region"], (nlohmann::json{{"left", 0}, {"top", 0}, {"width", 0}, {"height", 0}}));
    EXPECT_EQ(probe(*app->overlay).region_btn->text(), "Bolge Sec");
    app->trigger_capture();
    EXPECT_EQ(status(), "Once Bolge Sec ile alt yazi alanini secmelisin.");
    ASSERT_TRUE(app->region_selector);
    EXPECT_FALSE(app->region_selector->selected_rect);
}

// Root writes anywhere, so the file is made unwritable by a plain file
// standing where the settings folder was.
TEST_F(EngineTest, ThePanelSaysARegionWasKeptOnlyWhenItWasWritten) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();
    const std::string folder = work_dir + "/data/Tolvaro";
    const std::string moved = work_dir + "/data/Tolvaro.moved";
    fs::rename(folder, moved);
    std::ofstream(folder) << "x";

    auto choose = [&](QRect rect) {
        app->start_region_selection();
        EXPECT_TRUE(app->region_selector);
        if (!app->region_selector) return nlohmann::json();
        app->region_selector->selected_rect = rect;
        const QPoint global = app->region_selector->mapToGlobal(rect.topLeft());
        app->region_selector->confirm_selection();
        return nlohmann::json{{"left", global.x()}, {"top", global.y()}, {"width", rect.width()}, {"height", rect.height()}};
    };
    choose(QRect(40, 50, 300, 60));
    const QString not_saved = QStringLiteral("Alt yazı bölgesi seçildi ama kaydedilemedi: %1 yazılamadı (klasörü yok). "
                                             "Yalnızca bu oturumda geçerli.")
                                  .arg(QString::fromStdString(config_path()));
    EXPECT_EQ(status(), not_saved);
    // Still the region of this session.
    EXPECT_TRUE(app->capture->has_valid_region());
    EXPECT_EQ(probe(*app->overlay).region_btn->text(), "Bolge Guncelle");
    probe(*app->overlay).clear_region_btn->click();
    EXPECT_EQ(status(), QStringLiteral("Seçili bölge silindi ama bu kaydedilemedi: %1 yazılamadı (klasörü yok). "
                                       "Yeniden başlatınca eski bölge geri gelir.")
                            .arg(QString::fromStdString(config_path())));

    // The folder back: the next choice is written, and only then said to be kept.
    fs::remove(folder);
    fs::rename(moved, folder);
    const nlohmann::json chosen = choose(QRect(60, 70, 320, 80));
    EXPECT_EQ(status(), REGION_KEPT);
    EXPECT_EQ(read_config()["capture_region"], chosen);
    EXPECT_EQ(read_config()["ocr_languages"], "eng");
}

// A truncated file is the case met in the field: kept aside, said once, and
// the first region change writes a new file beside it.
TEST_F(EngineTest, ADamagedSettingsFileIsKeptAsideAndSaidOnTheStatusLine) {
    const std::string truncated = R"({"capture_region": {"top": 700, "left": 100, "width": 6)";
    std::filesystem::create_directories(work_dir + "/data/Tolvaro");
    std::ofstream(config_path()) << truncated;
    app = start_engine();
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(work_dir + "/data/Tolvaro"))
        if (e.path().filename().string().starts_with("config.json.corrupt-")) kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), truncated);
    EXPECT_EQ(status(), QString::fromStdString("Ayarlar dosyası bozuktu; " + kept[0] +
                                               " olarak saklandı ve varsayılan ayarlar kullanılıyor."));
    EXPECT_EQ(logs->count("Kept the damaged settings file as "), 1);
    EXPECT_EQ(probe(*app->overlay).region_btn->text(), "Bolge Sec");

    app->start_region_selection();
    ASSERT_TRUE(app->region_selector);
    app->region_selector->selected_rect = QRect(40, 50, 300, 60);
    app->region_selector->confirm_selection();
    EXPECT_EQ(status(), REGION_KEPT);
    EXPECT_EQ(read_config()["capture_region"]["width"], 300);
    EXPECT_EQ(read_file(kept[0]), truncated);
}

TEST_F(EngineTest, TheSettingAtEachCaptureDecidesDetectionAndTheLanguageName) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
    show_subtitle("The river is cold");
    app = start_engine();

    struct Case {
        std::string setting;
        int detect_status;  // what the detection host answers
        std::size_t detect_requests;
        std::string language;
    };
    const Case cases[] = {
        {"eng", 200, 0, "İngilizce"},
        {"eng+deu", 200, 1, "Almanca"},
        {"eng+deu", 500, 1, ""},  // detection failed
        {"eng+", 200, 0, "İngilizce"},
    };
    std::size_t captures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting + " " + std::to_string(c.detect_status));
        detect.clear_requests();
        detect.set_handler([&](const StubRequest& r) {
            return c.detect_status == 200 ? StubResponse::json(200, google_reply("x", r.param("q"), "de"))
                                          : StubResponse::json(500, "<html>busy</html>");
        });
        app->config_mgr->set("ocr_languages", c.setting);
        app->trigger_capture();
        EXPECT_EQ(status(), CAPTURING);
        ASSERT_TRUE(wait_for_history(++captures));
        const auto& entry = app->overlay->history()[0];
        EXPECT_EQ(entry.sentence, "The river is cold");
        EXPECT_EQ(entry.language, c.language);
        EXPECT_EQ(detect.request_count(), c.detect_requests);
    }
    EXPECT_EQ(logs->count("Captured text: The river is cold"), 4);

    // What the panel shows of the last one.
    EXPECT_EQ(probe(*app->overlay).eng_label->text(), "EN: The river is cold");
    EXPECT_EQ(probe(*app->overlay).tr_label->text(), "TR: tr:The river is cold");
    auto cards = probe(*app->overlay).words_widget->findChildren<overlay::WordWidget*>();
    ASSERT_EQ(cards.size(), 4);
    EXPECT_EQ(status(), "Secili bolgeden alt yazi okundu ve cevrildi.");
}

TEST_F(EngineTest, CaptureFailuresBecomeWarnings) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
    app = start_engine();
    const std::string no_text = "Okunabilir alt yazi metni bulunamadi. Lutfen bolgeyi tekrar secin.";
    const std::string no_grab = "Ekran yakalanamadi. Lutfen once bolge secin.";

    // An empty stretch of screen.
    app->trigger_capture();
    EXPECT_TRUE(qt_wait_until([&] { return status().toStdString() == "Uyari: " + no_text; }));
    EXPECT_EQ(logs->count(no_text, WARNING), 1);

    // A screen that cannot be reached.
    ::setenv("DISPLAY", ":59999", 1);
    app->overlay->hide();
    app->trigger_capture();
    EXPECT_TRUE(qt_wait_until([&] { return status().toStdString() == "Uyari: " + no_grab; }));
    EXPECT_EQ(logs->count(no_grab, WARNING), 1);
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay->isVisible(); }));
    EXPECT_TRUE(app->overlay->history().empty());
    EXPECT_EQ(google.request_count(), 0u);
}

TEST_F(EngineTest, KnownWordsAreFetchedOffTheUiThreadAndMarked) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
    show_subtitle("Apple and bread");
    // A slow word list must not hold the UI thread: the capture worker waits for it.
    local_server.set_handler(
        [](const StubRequest&) { return StubResponse::json(200, R"({"access_token":"tok","user_id":"u-1"})"); });
    StubHttpServer backend([](const StubRequest& r) {
        StubResponse reply = StubResponse::json(200, R"([{"english":"APPLE"},{"english":"milk"}])");
        if (r.method == "GET") reply.delay_ms = 1500;
        return reply;
    });
    ::setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
    app = start_engine();

    app->trigger_capture();
    // While the list is on its way, the UI thread keeps running its timers.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_GE(ticks, 10);
    auto cards = probe(*app->overlay).words_widget->findChildren<overlay::WordWidget*>();
    ASSERT_EQ(cards.size(), 3);
    std::map<std::string, bool> known;
    for (auto* card : cards) known[card->details.word] = card->is_known;
    EXPECT_EQ(known, (std::map<std::string, bool>{{"apple", true}, {"and", false}, {"bread", false}}));
}

TEST_F(EngineTest, LanguagePacksReportEachPackAndTheTotal) {
    // A Tesseract whose own data folder is a private one, so that packs land there.
    const std::string system_dir = work_dir + "/system-tessdata";
    fs::create_directories(system_dir);
    fs::create_symlink("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", system_dir + "/eng.traineddata");
    const std::string wrapper = work_dir + "/tesseract";
    std::ofstream(wrapper) << "#!/bin/sh\nTESSDATA_PREFIX=" << system_dir << " exec /usr/bin/tesseract \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    tessdata.set_handler([](const StubRequest& r) {
        if (r.path.ends_with("/deu.traineddata")) return StubResponse::json(200, "deu pack bytes");
        return StubResponse::json(404, "Not Found");
    });
    write_config({{"ocr_languages", "eng+deu+jpn"}, {"tesseract_path", wrapper}});

    std::vector<std::pair<QString, bool>> progress;
    std::vector<int> done;
    app = start_engine();
    QObject::connect(app->worker_signals.get(), &engine::WorkerSignals::lang_pack_progress,
                     [&](const QString& code, bool ok) { progress.emplace_back(code, ok); });
    QObject::connect(app->worker_signals.get(), &engine::WorkerSignals::lang_pack_done,
                     [&](int count) { done.push_back(count); });
    ASSERT_TRUE(qt_wait_until([&] { return !done.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(progress, (std::vector<std::pair<QString, bool>>{{"deu", true}, {"jpn", false}}));
    EXPECT_EQ(done, std::vector<int>{1});
    EXPECT_EQ(status(), "1 yeni dil paketi kuruldu. Hazırsın!");
    EXPECT_EQ(read_file(system_dir + "/deu.traineddata"), "deu pack bytes");
    EXPECT_EQ(tessdata.requests().at(0).headers.at("user-agent"), "Tolvaro-OCR/1.0");

    // Every download failing: a line per pack and no total; the next start
    // finds deu installed and asks only for jpn.
    app.reset();
    tessdata.clear_requests();
    progress.clear();
    app = start_engine();
    QObject::connect(app->worker_signals.get(), &engine::WorkerSignals::lang_pack_progress,
                     [&](const QString& code, bool ok) { progress.emplace_back(code, ok); });
    ASSERT_TRUE(qt_wait_until([&] { return !progress.empty(); }, std::chrono::seconds(30)));
    QTest::qWait(300);
    EXPECT_EQ(progress, (std::vector<std::pair<QString, bool>>{{"jpn", false}}));
    EXPECT_EQ(status(), "Dil paketi indirilemedi: Japonca (internet bağlantını kontrol et)");
    EXPECT_EQ(tessdata.request_count(), 1u);
}

TEST_F(EngineTest, StartupShowsThePanelAndPokesBringItBack) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();
    ASSERT_TRUE(qt_wait_until([&] { return app->overlay->isVisible(); }));
    // The later start-up timers raise it again; hiding it in between is undone.
    app->overlay->hide();
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay->isVisible(); }, std::chrono::seconds(2)));

    QTest::qWait(900);
    app->overlay->hide();
    QTest::qWait(600);
    EXPECT_FALSE(app->overlay->isVisible());  // all three have fired
    app->on_tray_activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(app->overlay->isVisible());
    app->on_tray_activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(app->overlay->isVisible());
}

TEST(AppIcon, TheLogoOnNavyOrTheDrawnLetter) {
    const std::string dir = make_temp_dir("tolvaro-icon");
    QImage red(80, 40, QImage::Format_ARGB32);
    red.fill(QColor("#ff0000"));
    ASSERT_TRUE(red.save(QString::fromStdString(dir + "/logo.png")));
    std::ofstream(dir + "/broken.png") << "not a picture";

    const QColor navy("#002147");
    QImage logo = engine::create_app_icon(QString::fromStdString(dir + "/logo.png")).toImage();
    ASSERT_EQ(logo.size(), QSize(64, 64));
    EXPECT_EQ(logo.pixelColor(1, 1).alpha(), 0);  // outside the rounded square
    EXPECT_EQ(logo.pixelColor(32, 32), QColor("#ff0000"));  // scaled to 40x20, centred
    EXPECT_EQ(logo.pixelColor(32, 18), navy);
    EXPECT_EQ(logo.pixelColor(10, 32), navy);  // no gold frame with a logo

    for (const std::string& path : {std::string(), dir + "/missing.png", dir + "/broken.png"}) {
        SCOPED_TRACE(path);
        QImage drawn = engine::create_app_icon(QString::fromStdString(path)).toImage();
        ASSERT_EQ(drawn.size(), QSize(64, 64));
        EXPECT_EQ(drawn.pixelColor(1, 1).alpha(), 0);
        EXPECT_EQ(drawn.pixelColor(32, 6), navy);
        EXPECT_EQ(drawn.pixelColor(10, 32), QColor("#D4AF37"));  // the frame's pen
        int white = 0;
        for (int y = 16; y < 48; ++y)
            for (int x = 16; x < 48; ++x) white += drawn.pixelColor(x, y) == QColor("#ffffff");
        EXPECT_GT(white, 40) << "the letter";
    }
}
