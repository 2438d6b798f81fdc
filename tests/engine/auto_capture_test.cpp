// Watch mode in the controller with the real watcher on a private screen:
// the toggle and its setting, the pause while a region is being selected.
// What watch results show and their one capture at a time run over fakes
// (controller_test.cpp).
#include "engine_fixture.hpp"

#include "overlay/dock_bubble.hpp"
#include "overlay/region_selector_window.hpp"
#include "overlay/ui_test_helpers.hpp"
#include "watch/subtitle_watcher.hpp"

#include <QPushButton>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

const QString AUTO_ON = QStringLiteral("Otomatik yakalama açık: yeni alt yazılar kendiliğinden okunur.");

}  // namespace

TEST_F(EngineTest, TheToggleKeepsItsSettingAndAsksForARegionFirst) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();
    EXPECT_FALSE(probe(*app->overlay()).auto_capture_btn->isChecked());
    EXPECT_FALSE(app->watcher());

    // On without a region: the setting, then the selector as a capture request opens it.
    probe(*app->overlay()).auto_capture_btn->click();
    EXPECT_EQ(read_config()["auto_capture"], true);
    ASSERT_TRUE(app->watcher());
    ASSERT_TRUE(app->region_selector());
    EXPECT_TRUE(app->region_selector()->isVisible());
    EXPECT_EQ(status(), "Önce Bölge Seç ile alt yazı alanını seçmelisin.");
    EXPECT_TRUE(app->watcher()->paused());

    // The veil is gone: watching goes on, over the region chosen.
    app->region_selector()->selected_rect = QRect(STRIP_X, STRIP_Y, STRIP_W, STRIP_H);
    app->region_selector()->confirm_selection();
    EXPECT_FALSE(app->watcher()->paused());
    EXPECT_TRUE(probe(*app->overlay()).auto_capture_btn->isChecked());

    // A restart keeps it on.
    app.reset();
    flush_deferred_deletes();
    app = start_engine();
    EXPECT_TRUE(probe(*app->overlay()).auto_capture_btn->isChecked());
    ASSERT_TRUE(app->watcher());
    EXPECT_FALSE(app->watcher()->paused());

    probe(*app->overlay()).auto_capture_btn->click();
    EXPECT_FALSE(app->watcher());
    EXPECT_EQ(read_config()["auto_capture"], false);
    EXPECT_EQ(status(), "Otomatik yakalama kapatıldı.");
    app->set_auto_capture(true);
    EXPECT_TRUE(probe(*app->overlay()).auto_capture_btn->isChecked());
    EXPECT_EQ(status(), AUTO_ON);  // a region is there: nothing to ask
    EXPECT_FALSE(app->region_selector() && app->region_selector()->isVisible());

    // A setting that is no switch is a damaged file: kept aside, and off.
    app.reset();
    write_config({{"ocr_languages", "eng"}, {"auto_capture", "yes"}});
    app = start_engine();
    EXPECT_FALSE(app->watcher());
    EXPECT_FALSE(probe(*app->overlay()).auto_capture_btn->isChecked());
    EXPECT_TRUE(status().startsWith(QStringLiteral("Ayarlar dosyası bozuktu; "))) << status().toStdString();
}

TEST_F(EngineTest, TheWatcherPausesWhileARegionIsSelectedAndStopsAtQuit) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    show_subtitle("Open the door");
    app = start_engine();
    ASSERT_TRUE(wait_for_history(1));

    app->start_region_selection();
    ASSERT_TRUE(app->watcher()->paused());
    const std::uint64_t samples = app->watcher()->samples();
    show_subtitle("Close the window");
    QTest::qWait(1000);
    EXPECT_EQ(app->watcher()->samples(), samples);
    EXPECT_EQ(app->overlay()->history().size(), 1u);

    // Cancelled: the region stays, and the subtitle that changed meanwhile is read.
    app->region_selector()->cancel_selection();
    EXPECT_FALSE(app->watcher()->paused());
    ASSERT_TRUE(wait_for_history(2));
    EXPECT_EQ(app->overlay()->history()[0].sentence, "Close the window");

    // Clearing the region leaves the watcher with nothing to look at.
    app->clear_region_selection();
    QTest::qWait(300);
    const std::uint64_t idle = app->watcher()->samples();
    QTest::qWait(700);
    EXPECT_EQ(app->watcher()->samples(), idle);

    app->quit();
    EXPECT_FALSE(app->watcher());
}
