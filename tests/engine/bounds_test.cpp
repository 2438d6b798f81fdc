// The engine's bounds under floods, as counts: threads of this process
// (/proc/self/task), requests at the stand-ins, captures read. And what a
// capture may see: never the region selector, never Tolvaro's own windows.
#include "engine_fixture.hpp"

#include "capture/screen_capture.hpp"
#include "overlay/region_selector_window.hpp"
#include "overlay/ui_test_helpers.hpp"

#include <QLabel>

#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace tolvaro;
using namespace tolvaro::testing;

namespace {

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Replies held until the test opens it (or a minute passes).
class Gate {
public:
    void wait() {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _open; });
    }
    void open() {
        {
            std::lock_guard lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }
    ~Gate() { open(); }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

std::size_t sentence_requests(const StubHttpServer& google, const std::string& sentence) {
    std::size_t n = 0;
    for (const auto& r : google.requests()) n += r.param("q") == sentence;
    return n;
}

}  // namespace

TEST_F(EngineTest, AFloodOfCapturesWhileTheServicesHangAddsNoThreadNorRequest) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    show_subtitle("Open the door");
    Gate gate;
    google.set_handler([&](const StubRequest& r) {
        gate.wait();
        return echo_translation(r);
    });
    dictionary.set_handler([&](const StubRequest&) {
        gate.wait();
        return StubResponse::json(404, "{}");
    });
    app = start_engine();
    // The watch capture reads the line and hangs in its look-ups, as many as
    // the translator sends at once; the start's one-off workers are done.
    ASSERT_TRUE(qt_wait_until([&] { return google.request_count() + dictionary.request_count() == 4; }));
    QTest::qWait(2500);
    const std::size_t threads = thread_count();
    const std::size_t requests = google.request_count() + dictionary.request_count();
    ASSERT_EQ(logs->count("Captured text: "), 1);

    for (int press = 0; press < 30; ++press) app->trigger_capture();
    // Room for anything the presses would start.
    QTest::qWait(1500);
    EXPECT_LE(thread_count(), threads);
    EXPECT_EQ(google.request_count() + dictionary.request_count(), requests);
    EXPECT_EQ(logs->count("Captured text: "), 1);

    // Let go: the capture in flight ends, then the one waiting (the 30th press); nothing more.
    gate.open();
    ASSERT_TRUE(wait_for_history(2));
    QTest::qWait(1500);
    EXPECT_EQ(logs->count("Captured text: "), 2);
    EXPECT_EQ(app->overlay()->history().size(), 2u);
    // One request for the sentence: the second reading finds its translation kept.
    EXPECT_EQ(sentence_requests(google, "Open the door"), 1u);
    EXPECT_LE(thread_count(), threads);
}

TEST_F(EngineTest, AFloodOfSavesWhileTheBackendHangsRunsOneAtATimeAndTurnsTheRestAway) {
    write_config({{"ocr_languages", "eng"}});
    local_server.set_handler(
        [](const StubRequest&) { return StubResponse::json(200, R"({"access_token":"tok","user_id":"u-1"})"); });
    Gate gate;
    std::mutex m;
    std::vector<std::string> posted;
    // The word list answers; every insert hangs (well inside its 5 s bound here).
    StubHttpServer backend([&](const StubRequest& r) {
        if (r.method == "GET") return StubResponse::json(200, "[]");
        gate.wait();
        std::lock_guard lock(m);
        posted.push_back(nlohmann::json::parse(r.body).value("english", ""));
        return StubResponse::json(201, "");
    });
    ::setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
    app = start_engine();
    QTest::qWait(1500);  // past the start's one-off workers
    emit app->overlay()->add_to_dictionary("word0", "kelime", "", "noun", "");
    ASSERT_TRUE(qt_wait_until([&] { return backend.request_count() == 2; }));  // the list, the insert
    QTest::qWait(500);
    const std::size_t threads_saving = thread_count();
    for (int i = 1; i < 30; ++i)
        emit app->overlay()->add_to_dictionary(QString("word%1").arg(i), "kelime", "", "noun", "");
    QTest::qWait(1000);
    EXPECT_LE(thread_count(), threads_saving);
    EXPECT_EQ(backend.request_count(), 2u);
    // Beyond the waiting ones, a save is turned away and says so.
    EXPECT_EQ(status(), "'word29' şimdi kaydedilemedi - sırada çok fazla kayıt var, biraz sonra yeniden dene.");

    gate.open();
    const std::size_t taken = 1 + engine::TolvaroApp::MAX_WAITING_SAVES;
    ASSERT_TRUE(qt_wait_until(
        [&] {
            std::lock_guard lock(m);
            return posted.size() == taken;
        },
        std::chrono::seconds(30)));
    QTest::qWait(500);
    std::lock_guard lock(m);
    ASSERT_EQ(posted.size(), taken);
    for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(posted[i], "word" + std::to_string(i));  // in order
}

TEST_F(EngineTest, AnOlderCaptureFinishingLaterNeverReplacesANewerOne) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
    show_subtitle("Open the door");
    // The first sentence's translation is slow and fails (as one that timed out).
    Gate gate;
    google.set_handler([&](const StubRequest& r) {
        if (r.param("q") == "Open the door") {
            gate.wait();
            return StubResponse::json(500, "busy");
        }
        return echo_translation(r);
    });
    app = start_engine();
    app->trigger_capture();
    ASSERT_TRUE(qt_wait_until([&] { return sentence_requests(google, "Open the door") == 1; }));
    show_subtitle("Close the window");
    app->trigger_capture();
    QTest::qWait(1500);  // a newer capture running alongside would be done by now
    gate.open();
    ASSERT_TRUE(wait_for_history(2));
    QTest::qWait(500);
    // Shown in the order triggered: the newer one stays.
    ASSERT_EQ(app->overlay()->history().size(), 2u);
    EXPECT_EQ(app->overlay()->history()[0].sentence, "Close the window");
    EXPECT_EQ(app->overlay()->history()[1].sentence, "Open the door");
    EXPECT_EQ(probe(*app->overlay()).eng_label->text(), "EN: Close the window");
    EXPECT_EQ(probe(*app->overlay()).tr_label->text(), "TR: tr:Close the window");
    EXPECT_EQ(status(), "Seçili bölgeden alt yazı okundu ve çevrildi.");
}

TEST_F(EngineTest, TheHotKeyReadsNothingWhileTheSelectorIsOpen) {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
    show_subtitle("Open the door");
    app = start_engine();
    app->start_region_selection();
    ASSERT_TRUE(app->region_selector() && app->region_selector()->isVisible());
    const QString before = status();
    app->trigger_capture();
    QTest::qWait(1500);
    EXPECT_EQ(logs->count("Captured text: "), 0);
    EXPECT_EQ(google.request_count(), 0u);
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(app->overlay()->history().empty());

    // Closed again, the hot-key reads the region.
    app->region_selector()->cancel_selection();
    app->trigger_capture();
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_EQ(app->overlay()->history()[0].sentence, "Open the door");
}

TEST_F(EngineTest, TolvarosOwnWindowsLeaveTheRegionBeforeAGrab) {
    // A region where the panel first appears (the offscreen screen is 800x600).
    const QRect region(560, 100, 200, 60);
    write_config({{"capture_region", {{"left", region.x()}, {"top", region.y()}, {"width", region.width()},
                                      {"height", region.height()}}},
                  {"ocr_languages", "eng"}});
    app = start_engine();
    ASSERT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }));
    EXPECT_FALSE(app->overlay()->frameGeometry().intersects(region)) << "the panel came up over the region";

    // A message of Tolvaro's that appeared over it (as the start balloon does)
    // is hidden before the grab.
    QLabel balloon(QStringLiteral("Ekran okuyucu başlatıldı."));
    balloon.setWindowFlags(Qt::ToolTip);
    balloon.setGeometry(region.x() + 10, region.y() + 10, 150, 30);
    balloon.show();
    ASSERT_TRUE(balloon.isVisible());
    app->trigger_capture();
    EXPECT_FALSE(balloon.isVisible());
    EXPECT_TRUE(qt_wait_until([&] { return status().startsWith("Uyarı: "); }));  // nothing to read there
    EXPECT_EQ(logs->count("Captured text: "), 0);

    // Brought back over it, the panel leaves again at the next grab.
    app->overlay()->move(region.topLeft());
    ASSERT_TRUE(app->overlay()->frameGeometry().intersects(region));
    app->trigger_capture();
    EXPECT_FALSE(app->overlay()->frameGeometry().intersects(region));
}

TEST_F(EngineTest, ASavedRegionFarLargerThanTheScreenIsClippedAndOneOffScreenIsReported) {
    // 16000 x 16000 on the private screen: read as the screen, grabbed as the screen.
    write_config({{"capture_region", {{"left", 0}, {"top", 0}, {"width", 16000}, {"height", 16000}}},
                  {"ocr_languages", "eng"}});
    show_subtitle("Open the door");
    app = start_engine();
    const std::optional<CaptureRegion> read = parts.grabber->region();
    ASSERT_TRUE(read);
    EXPECT_LE(read->width, 4096);
    EXPECT_LE(read->height, 4096);
    EXPECT_EQ(read_config()["capture_region"]["width"], 16000);  // the file keeps what the user had
    app->trigger_capture();
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_EQ(app->overlay()->history()[0].sentence, "Open the door");

    // Wholly off every screen: said at the start and at the capture.
    app.reset();
    flush_deferred_deletes();
    write_config({{"capture_region", {{"left", -5000}, {"top", 0}, {"width", 640}, {"height", 90}}},
                  {"ocr_languages", "eng"}});
    app = start_engine();
    EXPECT_EQ(status(), "Kayıtlı alt yazı bölgesi hiçbir ekranda değil. Bölge Seç ile yeniden seçmelisin.");
    app->trigger_capture();
    EXPECT_TRUE(qt_wait_until([&] {
        return status() == "Uyarı: Seçili bölge hiçbir ekranda değil. Bölge Seç ile alt yazı alanını yeniden seçmelisin.";
    }));
}
