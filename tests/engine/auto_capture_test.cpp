// Watch mode in the controller: the toggle and its setting, watch results
// that bring nothing forward, one watch capture at a time, the pause while a
// region is being selected.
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

std::vector<std::string> history_sentences(const overlay::OverlayWindow& panel) {
    std::vector<std::string> out;
    for (const auto& entry : panel.history().entries()) out.push_back(entry.sentence);
    return out;
}

}  // namespace

TEST_F(EngineTest, TheToggleKeepsItsSettingAndAsksForARegionFirst) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();
    EXPECT_FALSE(probe(*app->overlay).auto_capture_btn->isChecked());
    EXPECT_FALSE(app->watcher);

    // On without a region: the setting, then the selector as a capture request opens it.
    probe(*app->overlay).auto_capture_btn->click();
    EXPECT_EQ(read_config()["auto_capture"], true);
    ASSERT_TRUE(app->watcher);
    ASSERT_TRUE(app->region_selector);
    EXPECT_TRUE(app->region_selector->isVisible());
    EXPECT_EQ(status(), "Once Bolge Sec ile alt yazi alanini secmelisin.");
    EXPECT_TRUE(app->watcher->paused());

    // The veil is gone: watching goes on, over the region chosen.
    app->region_selector->selected_rect = QRect(STRIP_X, STRIP_Y, STRIP_W, STRIP_H);
    app->region_selector->confirm_selection();
    EXPECT_FALSE(app->watcher->paused());
    EXPECT_TRUE(probe(*app->overlay).auto_capture_btn->isChecked());

    // A restart keeps it on.
    app.reset();
    flush_deferred_deletes();
    app = start_engine();
    EXPECT_TRUE(probe(*app->overlay).auto_capture_btn->isChecked());
    ASSERT_TRUE(app->watcher);
    EXPECT_FALSE(app->watcher->paused());

    probe(*app->overlay).auto_capture_btn->click();
    EXPECT_FALSE(app->watcher);
    EXPECT_EQ(read_config()["auto_capture"], false);
    EXPECT_EQ(status(), "Otomatik yakalama kapatıldı.");
    app->set_auto_capture(true);
    EXPECT_TRUE(probe(*app->overlay).auto_capture_btn->isChecked());
    EXPECT_EQ(status(), AUTO_ON);  // a region is there: nothing to ask
    EXPECT_FALSE(app->region_selector && app->region_selector->isVisible());

    // A setting that is no switch is a damaged file: kept aside, and off.
    app.reset();
    write_config({{"ocr_languages", "eng"}, {"auto_capture", "yes"}});
    app = start_engine();
    EXPECT_FALSE(app->watcher);
    EXPECT_FALSE(probe(*app->overlay).auto_capture_btn->isChecked());
    EXPECT_TRUE(status().startsWith(QStringLiteral("Ayarlar dosyası bozuktu; "))) << status().toStdString();
}

TEST_F(EngineTest, WatchResultsWaitInTheHiddenPanelAndRepeatsAddNothing) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    show_subtitle("");
    app = start_engine();
    // Past the start-up's delayed showings, then out of the way.
    QTest::qWait(900);
    app->overlay->hide();
    ASSERT_TRUE(app->watcher);

    show_subtitle("Open the door");
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_EQ(history_sentences(*app->overlay), std::vector<std::string>{"Open the door"});
    EXPECT_EQ(probe(*app->overlay).eng_label->text(), "EN: Open the door");
    EXPECT_FALSE(app->overlay->isVisible());
    // The bubble says so, without a menu.
    overlay::DockBubble* bubble = app->overlay->dock_bubble();
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_TRUE(bubble->has_new_result());
    EXPECT_FALSE(bubble->menu_visible);

    // Gone and back: read again, but the same sentence adds no entry and no
    // translation; white space and case do not make it new.
    show_subtitle("");
    QTest::qWait(800);
    show_subtitle("open  the DOOR");
    ASSERT_TRUE(qt_wait_until(
        [&] { return logs->count("Watch capture: the sentence shown last, nothing new.") == 1; }));
    show_subtitle("Close the window");
    ASSERT_TRUE(wait_for_history(2));
    EXPECT_EQ(history_sentences(*app->overlay), (std::vector<std::string>{"Close the window", "Open the door"}));
    std::size_t sentence_requests = 0;
    for (const auto& r : google.requests()) sentence_requests += r.param("q").find(' ') != std::string::npos;
    EXPECT_EQ(sentence_requests, 2u);
    // An unchanged band reads nothing more.
    QTest::qWait(1500);
    EXPECT_EQ(logs->count("Captured text: "), 3);

    // Opening the panel takes the dot away.
    bubble->toggle_menu();
    bubble->toggle_menu();  // the second click expands
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay->isVisible(); }));
    EXPECT_FALSE(bubble->has_new_result());

    // With the panel open a watch result replaces the one in view; the hot-key keeps its own road.
    show_subtitle("Turn off the lights");
    ASSERT_TRUE(wait_for_history(3));
    EXPECT_EQ(probe(*app->overlay).eng_label->text(), "EN: Turn off the lights");
    EXPECT_FALSE(bubble->isVisible());
    app->trigger_capture();
    EXPECT_EQ(status(), "Ekran yakalaniyor ve cevriliyor...");
    ASSERT_TRUE(wait_for_history(4));
    EXPECT_EQ(app->overlay->history()[0].sentence, "Turn off the lights");
}

TEST_F(EngineTest, OneWatchCaptureRunsAtATimeAndTheBandWaitsForIt) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    // The first sentence's translation is held until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> in_flight{0}, most_in_flight{0};
    google.set_handler([&](const StubRequest& r) {
        const std::string q = r.param("q");
        if (q.find(' ') != std::string::npos) {
            const int now = ++in_flight;
            if (now > most_in_flight) most_in_flight = now;
            if (q == "Open the door") {
                std::unique_lock lock(m);
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
            }
            --in_flight;
        }
        return echo_translation(r);
    });
    show_subtitle("Open the door");
    app = start_engine();
    ASSERT_TRUE(qt_wait_until([&] { return logs->count("Captured text: Open the door") == 1; }));
    EXPECT_TRUE(app->watcher->capture_running());

    // A new subtitle stands still meanwhile: no second capture yet.
    show_subtitle("Close the window");
    QTest::qWait(1200);
    EXPECT_EQ(logs->count("Captured text: "), 1);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_for_history(2));
    EXPECT_EQ(history_sentences(*app->overlay), (std::vector<std::string>{"Close the window", "Open the door"}));
    EXPECT_EQ(most_in_flight, 1);
    EXPECT_TRUE(qt_wait_until([&] { return !app->watcher->capture_running(); }));
}

TEST_F(EngineTest, TheWatcherPausesWhileARegionIsSelectedAndStopsAtQuit) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    show_subtitle("Open the door");
    app = start_engine();
    ASSERT_TRUE(wait_for_history(1));

    app->start_region_selection();
    ASSERT_TRUE(app->watcher->paused());
    const std::uint64_t samples = app->watcher->samples();
    show_subtitle("Close the window");
    QTest::qWait(1000);
    EXPECT_EQ(app->watcher->samples(), samples);
    EXPECT_EQ(app->overlay->history().size(), 1u);

    // Cancelled: the region stays, and the subtitle that changed meanwhile is read.
    app->region_selector->cancel_selection();
    EXPECT_FALSE(app->watcher->paused());
    ASSERT_TRUE(wait_for_history(2));
    EXPECT_EQ(app->overlay->history()[0].sentence, "Close the window");

    // Clearing the region leaves the watcher with nothing to look at.
    app->clear_region_selection();
    QTest::qWait(300);
    const std::uint64_t idle = app->watcher->samples();
    QTest::qWait(700);
    EXPECT_EQ(app->watcher->samples(), idle);

    app->quit();
    EXPECT_FALSE(app->watcher);
}
