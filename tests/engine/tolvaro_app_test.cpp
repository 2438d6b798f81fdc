/*
 * Drives the real controller through a first start with no settings, a language pack installation
 * with a restart, and separately checks how the tray icon is drawn. The engine tests use stub
 * servers for the outside services, so each checks both what the user is told and which requests
 * were sent. Background work reports through the worker signals, which arrive while the Qt event
 * loop runs; expectations on it therefore follow a wait, while direct answers to a call are
 * checked at once. The icon test needs no controller and reads single pixels of the result.
 */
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


}  // namespace

TEST_F(EngineTest, FirstStartWritesTheDefaultsAndTheFirstCaptureAsksForARegion) {
    // No settings file: every configured pack the system lacks is tried (and
    // fails against the stand-in); wait for that so its lines do not interleave.
    int packs_reported = 0;
    app = start_engine();
    // The signals belong to the controller, so the listener can only be attached after the start.
    // It writes to a local variable, hence the wait below for the full count before going on.
    QObject::connect(app->worker_signals(), &engine::WorkerSignals::lang_pack_progress,
                     [&](const QString&, bool) { ++packs_reported; });

    EXPECT_EQ(read_config(), nlohmann::json(ConfigManager::DEFAULT_CONFIG));
    // In the user-data folder, never in the working directory.
    EXPECT_FALSE(fs::exists(work_dir + "/config.json"));
    EXPECT_EQ(probe(*app->overlay()).region_btn->text(), "Bölge Seç");
    EXPECT_TRUE(probe(*app->overlay()).clear_region_btn->isHidden());
    // The offscreen platform has no tray: the panel stands in for it.
    EXPECT_EQ(app->tray(), nullptr);
    EXPECT_EQ(logs->count("System tray is not available. Keeping overlay visible instead.", WARNING), 1);
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }));
    // The result of the wait is not checked here; if time runs out, the comparison after it fails
    // and shows the count reached.
    qt_wait_until([&] { return packs_reported == 8; }, std::chrono::seconds(30));
    EXPECT_EQ(packs_reported, 8);  // spa fra jpn kor chi_sim ara rus por

    // With no region set, the refusal happens within the call, so no wait is needed: the selector
    // replaces the panel and nothing is sent for translation.
    app->trigger_capture();
    EXPECT_EQ(status(), "Önce Bölge Seç ile alt yazı alanını seçmelisin.");
    ASSERT_TRUE(app->region_selector());
    EXPECT_TRUE(app->region_selector()->isVisible());
    EXPECT_FALSE(app->region_selector()->selected_rect);
    EXPECT_FALSE(app->overlay()->isVisible());
    EXPECT_EQ(google.request_count(), 0u);
}

TEST_F(EngineTest, LanguagePacksGoToTheUserFolderAndAFailedOneWaitsForTheUser) {
    // A Tesseract whose own data folder is a private, writable one: packs
    // still go to the user-data folder.
    const std::string system_dir = work_dir + "/system-tessdata";
    const std::string user_dir = work_dir + "/data/Tolvaro/tessdata";
    fs::create_directories(system_dir);
    // The link makes eng count as present, so only deu and jpn are left to try.
    fs::create_symlink("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", system_dir + "/eng.traineddata");
    const std::string wrapper = work_dir + "/tesseract";
    // The prefix is set for this one program run, not for the test process, and all arguments are
    // passed on.
    std::ofstream(wrapper) << "#!/bin/sh\nTESSDATA_PREFIX=" << system_dir << " exec /usr/bin/tesseract \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string deu_pack = read_file("/usr/share/tesseract-ocr/5/tessdata/deu.traineddata");
    // deu is served as a real pack so its bytes can be compared later; the 404 for any other pack
    // is what becomes PackFailure::server.
    tessdata.set_handler([&](const StubRequest& r) {
        if (r.path.ends_with("/deu.traineddata")) return StubResponse{200, {}, deu_pack, 0};
        return StubResponse::json(404, "Not Found");
    });
    write_config({{"ocr_languages", "eng+deu+jpn"}, {"tesseract_path", wrapper}});

    std::vector<std::pair<QString, bool>> progress;
    std::vector<std::pair<ocr::InstallResults, bool>> done;
    // Kept as a lambda because the restart creates a new controller, and connections to the old
    // one's signals end with it.
    auto listen = [&] {
        QObject::connect(app->worker_signals(), &engine::WorkerSignals::lang_pack_progress,
                         [&](const QString& code, bool ok) { progress.emplace_back(code, ok); });
        QObject::connect(app->worker_signals(), &engine::WorkerSignals::lang_pack_done,
                         [&](const ocr::InstallResults& results, bool asked) { done.emplace_back(results, asked); });
    };
    app = start_engine();
    listen();
    ASSERT_TRUE(qt_wait_until([&] { return !done.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(progress, (std::vector<std::pair<QString, bool>>{{"deu", true}, {"jpn", false}}));
    EXPECT_EQ(done.at(0).first, (ocr::InstallResults{{"deu", true}, {"jpn", false, ocr::PackFailure::server}}));
    const QString installed = "1 yeni dil paketi kuruldu. Dil paketi indirilemedi: Japonca (sunucu paketi vermedi)";
    EXPECT_TRUE(qt_wait_until([&] { return status() == installed; }, std::chrono::seconds(5))) << status().toStdString();
    EXPECT_EQ(read_file(user_dir + "/deu.traineddata"), deu_pack);
    EXPECT_FALSE(fs::exists(system_dir + "/deu.traineddata"));
    EXPECT_EQ(tessdata.requests().at(0).headers.at("user-agent"), "Tolvaro-OCR/1.0");

    // The next start tries nothing and says nothing; the tray entry tries jpn at once.
    app.reset();
    // Cleared only after the old controller is gone, so whatever is counted from here on belongs
    // to the second start.
    tessdata.clear_requests();
    progress.clear();
    done.clear();
    app = start_engine();
    listen();
    // Nothing is expected to happen, so there is no condition to wait for; the event loop simply
    // runs long enough for a wrongly started installation to show.
    QTest::qWait(1500);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(tessdata.request_count(), 0u);
    app->retry_language_packs();
    EXPECT_EQ(status(), "Eksik dil paketleri yeniden deneniyor…");
    ASSERT_TRUE(qt_wait_until([&] { return !done.empty(); }, std::chrono::seconds(30)));
    // The true marks an installation the user asked for; deu is absent because the first start
    // already installed it.
    EXPECT_EQ(done.at(0), std::make_pair(ocr::InstallResults{{"jpn", false, ocr::PackFailure::server}}, true));
    // The panel's line follows the signal through the event queue.
    const QString retried = "Dil paketi indirilemedi: Japonca (sunucu paketi vermedi)";
    EXPECT_TRUE(qt_wait_until([&] { return status() == retried; }, std::chrono::seconds(5))) << status().toStdString();
    EXPECT_EQ(tessdata.request_count(), 1u);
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
    // The 40x20 logo centred in 64x64 covers rows 22 to 41 and columns 12 to 51, so row 18 here
    // and column 10 below fall on the background.
    EXPECT_EQ(logo.pixelColor(32, 18), navy);
    EXPECT_EQ(logo.pixelColor(10, 32), navy);  // no gold frame with a logo

    // An empty path, a missing file and an unreadable picture must all end in the same drawn icon.
    for (const std::string& path : {std::string(), dir + "/missing.png", dir + "/broken.png"}) {
        SCOPED_TRACE(path);
        QImage drawn = engine::create_app_icon(QString::fromStdString(path)).toImage();
        ASSERT_EQ(drawn.size(), QSize(64, 64));
        EXPECT_EQ(drawn.pixelColor(1, 1).alpha(), 0);
        EXPECT_EQ(drawn.pixelColor(32, 6), navy);
        EXPECT_EQ(drawn.pixelColor(10, 32), QColor("#D4AF37"));  // the frame's pen
        // Counts pure white pixels in the middle 32x32 square; the low bound of 40 out of 1024
        // leaves room for different fonts and smoothed edges.
        int white = 0;
        for (int y = 16; y < 48; ++y)
            for (int x = 16; x < 48; ++x) white += drawn.pixelColor(x, y) == QColor("#ffffff");
        EXPECT_GT(white, 40) << "the letter";
    }
}
