// The controller's own logic over fakes of its parts, offscreen: the region
// and the settings file, what each capture outcome shows, the saved words,
// the hot-key, watch mode's results and its one capture at a time, and the
// bounded end of its workers.
#include "fake_parts.hpp"

#include "overlay/dock_bubble.hpp"
#include "overlay/region_selector_window.hpp"
#include "overlay/ui_test_helpers.hpp"
#include "overlay/word_widget.hpp"

#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <map>

using namespace tolvaro;
using namespace tolvaro::testing;
namespace fs = std::filesystem;

namespace {

// Cast to int because logs->count takes the level as its second argument here.
constexpr int WARNING = static_cast<int>(logging::Level::warning);

// Compared straight after trigger_capture returns, with no waiting, so trigger_capture itself has
// to put this line up before any worker answers.
const QString CAPTURING = QStringLiteral("Ekran yakalanıyor ve çevriliyor…");
const QString REGION_KEPT = QStringLiteral("Alt yazı bölgesi seçildi ve kaydedildi. Ekran Yakala ile çevirebilirsin.");

// Keeps the order of entries(), which is newest first: after "Open the door" and then "Close the
// window" it gives {"Close the window", "Open the door"}. Comparing the whole vector also catches
// an entry too many.
std::vector<std::string> history_sentences(const overlay::OverlayWindow& panel) {
    std::vector<std::string> out;
    for (const auto& entry : panel.history().entries()) out.push_back(entry.sentence);
    return out;
}

}  // namespace

// Walks one region through choosing, restart, cancelling, replacing an open selector and clearing.
// The settings file, the grabber and the button's label hold the region separately, so the steps
// compare them with one another.
TEST_F(FakePartsTest, RegionConfirmCancelAndClearReachTheSettingsFile) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();

    probe(*app->overlay()).region_btn->click();
    // A QPointer turns null when its object is deleted, so the check after the restart can ask
    // whether this selector is gone without touching freed memory.
    QPointer<overlay::RegionSelectorWindow> first = app->region_selector();
    ASSERT_TRUE(first);
    EXPECT_FALSE(app->overlay()->isVisible());
    first->selected_rect = QRect(40, 50, 300, 60);
    // selected_rect is in the selector's own coordinates, while the file and the grabber hold
    // global ones. With the window's corner at (10, 20), for example, (40, 50) would be saved as
    // left 50, top 70. Width and height need no mapping.
    const QPoint global = first->mapToGlobal(QPoint(40, 50));
    first->confirm_selection();
    const nlohmann::json chosen = {{"left", global.x()}, {"top", global.y()}, {"width", 300}, {"height", 60}};
    // The finished-with-true that follows adds no line of its own.
    EXPECT_EQ(status(), REGION_KEPT);
    EXPECT_EQ(read_config()["capture_region"], chosen);
    // Designated initialisers have to follow the order in which CaptureRegion declares its
    // members, so top stands before left. The two values differ in origin, and swapping them would
    // store the region transposed.
    EXPECT_EQ(grabber->region(), (CaptureRegion{.top = global.y(), .left = global.x(), .width = 300, .height = 60}));
    EXPECT_EQ(probe(*app->overlay()).region_btn->text(), "Bölge Güncelle");
    // The panel was hidden when the selector opened. Its return is waited for, as it need not be
    // visible yet when confirm_selection returns.
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }));

    // A restart begins with that region.
    app.reset();
    // deleteLater leaves the object alive until its deferred-delete event is handled. Without this
    // flush the closed selector could still exist at the next check.
    flush_deferred_deletes();
    EXPECT_FALSE(first);  // the closed selector was deleted
    app = start_engine();
    EXPECT_EQ(probe(*app->overlay()).region_btn->text(), "Bölge Güncelle");
    EXPECT_FALSE(probe(*app->overlay()).clear_region_btn->isHidden());

    // Cancelling keeps it; the selector offered it for adjustment.
    app->start_region_selection();
    ASSERT_TRUE(app->region_selector());
    // The way back of the mapping: the global region read from the settings is turned into the new
    // selector's coordinates and has to give the very rectangle chosen before the restart.
    EXPECT_EQ(app->region_selector()->selected_rect, QRect(40, 50, 300, 60));
    app->region_selector()->cancel_selection();
    EXPECT_EQ(status(), "Bölge seçimi iptal edildi.");
    EXPECT_EQ(read_config()["capture_region"], chosen);
    EXPECT_TRUE(grabber->has_valid_region());

    // A second selection replaces an older one still open.
    app->start_region_selection();
    QPointer<overlay::RegionSelectorWindow> older = app->region_selector();
    // Started again with no confirm or cancel in between. The older selector has to be deleted and
    // a new one must stand in its place, so two veils do not stay open together.
    app->start_region_selection();
    flush_deferred_deletes();
    EXPECT_FALSE(older);
    ASSERT_TRUE(app->region_selector());
    app->region_selector()->cancel_selection();

    probe(*app->overlay()).clear_region_btn->click();
    EXPECT_EQ(status(), "Seçili bölge silindi. Devam etmek için yeniden Bölge Seç kullan.");
    // Clearing keeps the key and writes zeros in place of removing it. A width and height of 0
    // count as no region, as the button's label and the next capture show.
    EXPECT_EQ(read_config()["capture_region"], (nlohmann::json{{"left", 0}, {"top", 0}, {"width", 0}, {"height", 0}}));
    EXPECT_EQ(probe(*app->overlay()).region_btn->text(), "Bölge Seç");
    // Without a region a trigger opens the selector in place of grabbing. The selector has no
    // rectangle to offer this time, and the grab count of 0 covers the whole test, so the region
    // work above took no picture either.
    app->trigger_capture();
    EXPECT_EQ(status(), "Önce Bölge Seç ile alt yazı alanını seçmelisin.");
    ASSERT_TRUE(app->region_selector());
    EXPECT_FALSE(app->region_selector()->selected_rect);
    EXPECT_EQ(grabber->grabs, 0);
}

// Root writes anywhere, so the file is made unwritable by a plain file
// standing where the settings folder was.
TEST_F(FakePartsTest, ThePanelSaysARegionWasKeptOnlyWhenItWasWritten) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();
    const std::string folder = work_dir + "/data/Tolvaro";
    const std::string moved = work_dir + "/data/Tolvaro.moved";
    // Moved after the start, so the engine has read its settings normally and the failure meets
    // the write alone. Renaming keeps the old config.json for the end of the test, where
    // ocr_languages must still be in it.
    fs::rename(folder, moved);
    std::ofstream(folder) << "x";

    // Selects a rectangle and returns the json that a successful save should leave in the file. It
    // checks with EXPECT and an early return because gtest's ASSERT macros return void, which a
    // lambda with a result cannot do. Both returns are nlohmann::json so that the deduced type
    // agrees.
    auto choose = [&](QRect rect) {
        app->start_region_selection();
        EXPECT_TRUE(app->region_selector());
        if (!app->region_selector()) return nlohmann::json();
        app->region_selector()->selected_rect = rect;
        const QPoint global = app->region_selector()->mapToGlobal(rect.topLeft());
        app->region_selector()->confirm_selection();
        return nlohmann::json{{"left", global.x()}, {"top", global.y()}, {"width", rect.width()}, {"height", rect.height()}};
    };
    // The expected json is dropped here, since there is no file to compare it with. The status
    // line and the grabber carry the checks.
    choose(QRect(40, 50, 300, 60));
    const QString not_saved = QStringLiteral("Alt yazı bölgesi seçildi ama kaydedilemedi: %1 yazılamadı (klasörü yok). "
                                             "Yalnızca bu oturumda geçerli.")
                                  .arg(QString::fromStdString(config_path()));
    EXPECT_EQ(status(), not_saved);
    // Still the region of this session.
    EXPECT_TRUE(grabber->has_valid_region());
    EXPECT_EQ(probe(*app->overlay()).region_btn->text(), "Bölge Güncelle");
    probe(*app->overlay()).clear_region_btn->click();
    EXPECT_EQ(status(), QStringLiteral("Seçili bölge silindi ama bu kaydedilemedi: %1 yazılamadı (klasörü yok). "
                                       "Yeniden başlatınca eski bölge geri gelir.")
                            .arg(QString::fromStdString(config_path())));

    // The folder back: the next choice is written, and only then said to be kept.
    fs::remove(folder);
    fs::rename(moved, folder);
    // A different rectangle from the failed choice, so a match in the file has to come from this
    // write and not from a late save of the first one.
    const nlohmann::json chosen = choose(QRect(60, 70, 320, 80));
    EXPECT_EQ(status(), REGION_KEPT);
    EXPECT_EQ(read_config()["capture_region"], chosen);
    EXPECT_EQ(read_config()["ocr_languages"], "eng");
}

// A truncated file is the case met in the field: kept aside, said once, and
// the first region change writes a new file beside it.
TEST_F(FakePartsTest, ADamagedSettingsFileIsKeptAsideAndSaidOnTheStatusLine) {
    // Cut off in the middle of the width, with both objects unclosed, so it cannot be parsed as
    // JSON. It is written as raw text because a json value, as write_config takes it, would come
    // out well formed.
    const std::string truncated = R"({"capture_region": {"top": 700, "left": 100, "width": 6)";
    fs::create_directories(work_dir + "/data/Tolvaro");
    std::ofstream(config_path()) << truncated;
    app = start_engine();
    std::vector<std::string> kept;
    // The kept copy's name has a suffix that the test does not know beforehand, so it is found by
    // its prefix. Exactly one match also shows that the file was not set aside twice.
    for (const auto& e : fs::directory_iterator(work_dir + "/data/Tolvaro"))
        if (e.path().filename().string().starts_with("config.json.corrupt-")) kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), truncated);
    EXPECT_EQ(status(), QString::fromStdString("Ayarlar dosyası bozuktu; " + kept[0] +
                                               " olarak saklandı ve varsayılan ayarlar kullanılıyor."));
    EXPECT_EQ(logs->count("Kept the damaged settings file as "), 1);
    EXPECT_EQ(probe(*app->overlay()).region_btn->text(), "Bölge Seç");

    app->start_region_selection();
    ASSERT_TRUE(app->region_selector());
    app->region_selector()->selected_rect = QRect(40, 50, 300, 60);
    app->region_selector()->confirm_selection();
    EXPECT_EQ(status(), REGION_KEPT);
    EXPECT_EQ(read_config()["capture_region"]["width"], 300);
    // The new settings went to config.json, and the copy must still be the same text, or the
    // user's damaged data would be lost after all.
    EXPECT_EQ(read_file(kept[0]), truncated);
}

TEST_F(FakePartsTest, TheSettingAtEachCaptureDecidesDetectionAndTheLanguageName) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}});
    grabber->show("The river is cold");
    app = start_engine();

    // One setting, whether detection fails, how many detection calls the capture should make, and
    // the language name the history entry should then carry.
    struct Case {
        std::string setting;
        bool detection_fails;
        int detections;
        std::string language;
    };
    // One language is named without asking: "eng" gives İngilizce with 0 detections. Two need one
    // call, which names Almanca here. When that call fails the name stays empty, yet the sentence
    // is still read and shown. "eng+" has an empty second part, so it counts as one language and
    // makes no call.
    const Case cases[] = {
        {"eng", false, 0, "İngilizce"},
        {"eng+deu", false, 1, "Almanca"},
        {"eng+deu", true, 1, ""},
        {"eng+", false, 0, "İngilizce"},
    };
    std::size_t captures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting + (c.detection_fails ? " (detection fails)" : ""));
        translator->detections = 0;
        translator->detection_fails = c.detection_fails;
        // Changed in the settings of the running app, with no restart between cases. A language
        // list remembered from the start would keep the detection count at 0 in the second case.
        parts.settings->set("ocr_languages", c.setting);
        app->trigger_capture();
        EXPECT_EQ(status(), CAPTURING);
        // The target grows by one for each case, because the sentence is the same four times. A
        // triggered capture adds an entry even for a repeat, unlike a watch result, and entry [0]
        // is the newest.
        ASSERT_TRUE(wait_for_history(++captures));
        const auto& entry = app->overlay()->history()[0];
        EXPECT_EQ(entry.sentence, "The river is cold");
        EXPECT_EQ(entry.language, c.language);
        EXPECT_EQ(translator->detections, c.detections);
    }
    EXPECT_EQ(logs->count("Captured text: The river is cold"), 4);

    // What the panel shows of the last one.
    EXPECT_EQ(probe(*app->overlay()).eng_label->text(), "EN: The river is cold");
    EXPECT_EQ(probe(*app->overlay()).tr_label->text(), "TR: tr:The river is cold");
    // One card for each word of "The river is cold", which makes 4. The cards of the three earlier
    // captures must have been replaced, or there would be more.
    EXPECT_EQ(probe(*app->overlay()).words_widget->findChildren<overlay::WordWidget*>().size(), 4);
    EXPECT_EQ(status(), "Seçili bölgeden alt yazı okundu ve çevrildi.");
}

TEST_F(FakePartsTest, EveryCaptureFailureIsItsWarningAndAddsNothing) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}});
    app = start_engine();
    struct Case {
        const char* name;
        std::optional<capture::GrabFailure> failure;  // none: an empty stretch of screen
        std::string warning;
    };
    // The case without a failure stands first because nothing in the loop takes back an earlier
    // fail_with. There the grab itself succeeds and reading finds no text; in the other two the
    // grab fails, and the reason picks the warning.
    const Case cases[] = {
        {"no text", std::nullopt, "Okunabilir alt yazı metni bulunamadı. Lütfen bölgeyi tekrar seçin."},
        {"screen unreachable", capture::GrabFailure::screen_error, "Ekran yakalanamadı. Lütfen önce bölge seçin."},
        {"off screen", capture::GrabFailure::off_screen,
         "Seçili bölge hiçbir ekranda değil. Bölge Seç ile alt yazı alanını yeniden seçmelisin."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure) grabber->fail_with(*c.failure);
        app->overlay()->hide();
        app->trigger_capture();
        EXPECT_TRUE(qt_wait_until([&] { return status().toStdString() == "Uyarı: " + c.warning; }));
        EXPECT_EQ(logs->count(c.warning, WARNING), 1);
        // A warning brings the panel forward.
        EXPECT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }));
    }
    EXPECT_TRUE(app->overlay()->history().empty());
    // A capture without text ends before translation, so three failures leave the call count at 0.
    EXPECT_EQ(translator->calls, 0);
}

TEST_F(FakePartsTest, AFailedTranslationShowsTheSentenceAndSaysWhy) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}});
    grabber->show("Open the door");
    translator->failure = TranslationFailure::no_connection;
    app = start_engine();
    app->trigger_capture();
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_EQ(probe(*app->overlay()).eng_label->text(), "EN: Open the door");
    // The wording for the failure is left open here. It has to say something, and it must not
    // claim that the sentence was translated.
    EXPECT_NE(status(), "Seçili bölgeden alt yazı okundu ve çevrildi.");
    EXPECT_FALSE(status().isEmpty());
}

TEST_F(FakePartsTest, KnownWordsAreFetchedOffTheUiThreadAndMarked) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}});
    grabber->show("Apple and bread");
    dictionary->set_saved({"apple", "milk"});
    Gate slow_list;
    dictionary->list_gate = &slow_list;
    app = start_engine();

    app->trigger_capture();
    // While the list is held, the UI thread keeps running its timers.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    // Ten ticks of 20 ms take about 200 ms of a running event loop, counted while the fetch stands
    // at the gate. Were the list fetched on the UI thread, the loop would be blocked and the ticks
    // would stay at 0.
    ASSERT_TRUE(qt_wait_until([&] { return slow_list.held() && ticks >= 10; }));
    EXPECT_TRUE(app->overlay()->history().empty());
    slow_list.open();
    ASSERT_TRUE(wait_for_history(1));
    auto cards = probe(*app->overlay()).words_widget->findChildren<overlay::WordWidget*>();
    ASSERT_EQ(cards.size(), 3);
    std::map<std::string, bool> known;
    for (auto* card : cards) known[card->details.word] = card->is_known;
    // The cards carry the words in lower case, so "Apple" in the sentence matches the saved
    // "apple". "milk" is saved but not in the sentence, and gets no card.
    EXPECT_EQ(known, (std::map<std::string, bool>{{"apple", true}, {"and", false}, {"bread", false}}));
}

TEST_F(FakePartsTest, AHotKeyPressIsACaptureAndTheListenerStopsAtQuit) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}});
    grabber->show("Open the door");
    app = start_engine();
    hotkey.press();
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_EQ(app->overlay()->history()[0].sentence, "Open the door");
    EXPECT_EQ(grabber->grabs, 1);
    app->quit();
    EXPECT_TRUE(hotkey.stopped());
    // Nothing in flight: the workers' end is immediate and complete.
    EXPECT_TRUE(app->finish_work());
}

TEST_F(FakePartsTest, LanguagePackLinesReachTheStatusLine) {
    write_config({{"ocr_languages", "eng+deu+jpn"}});
    // Two results for the packs beside "eng": deu was installed and jpn failed on the network. The
    // status line joins both, a count for the installed ones and a name with its reason for the
    // failed one.
    ocr->packs = {{"deu", true}, {"jpn", false, ocr::PackFailure::network}};
    app = start_engine();
    EXPECT_TRUE(qt_wait_until([&] {
        return status() == "1 yeni dil paketi kuruldu. Dil paketi indirilemedi: Japonca (internet bağlantını kontrol et)";
    }));
    // The warm-up follows the start.
    EXPECT_TRUE(qt_wait_until([&] { return ocr->warm_ups == 1; }));

    // The user asks: a run of its own, answered even when nothing was missing.
    ocr->packs = {};
    app->retry_language_packs();
    EXPECT_TRUE(qt_wait_until([&] { return status() == "Eksik dil paketi yok."; }));
    // The two kinds of run are counted apart: the start's run stays at 1 after the user's request,
    // which has its own count.
    EXPECT_EQ(ocr->start_installs, 1);
    EXPECT_EQ(ocr->asked_installs, 1);
}

TEST_F(FakePartsTest, StartupShowsThePanelAndPokesBringItBack) {
    write_config({{"ocr_languages", "eng"}});
    app = start_engine();
    ASSERT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }));
    // The later start-up timers raise it again; hiding it in between is undone.
    app->overlay()->hide();
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }, std::chrono::seconds(2)));

    QTest::qWait(900);
    app->overlay()->hide();
    // Long enough for a late start-up timer to show itself: if one fired after the hide, the panel
    // would be visible again at the next check.
    QTest::qWait(600);
    EXPECT_FALSE(app->overlay()->isVisible());  // all three have fired
    // Context is the click that asks for the tray menu, so it must leave the panel hidden, while a
    // double click brings it back. Both act within the call, so nothing is waited for.
    app->on_tray_activated(QSystemTrayIcon::Context);
    EXPECT_FALSE(app->overlay()->isVisible());
    app->on_tray_activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(app->overlay()->isVisible());
}

TEST_F(FakePartsTest, WatchResultsWaitInTheHiddenPanelAndRepeatsAddNothing) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    app = start_engine();
    // Past the start-up's delayed showings, then out of the way.
    QTest::qWait(900);
    app->overlay()->hide();
    ASSERT_TRUE(app->watcher());
    ASSERT_TRUE(watcher.running());

    ASSERT_TRUE(watcher.report(screen->image_of("Open the door")));
    ASSERT_TRUE(wait_for_history(1));
    EXPECT_EQ(probe(*app->overlay()).eng_label->text(), "EN: Open the door");
    EXPECT_FALSE(app->overlay()->isVisible());
    // The bubble says so, without a menu.
    overlay::DockBubble* bubble = app->overlay()->dock_bubble();
    EXPECT_TRUE(bubble->isVisible());
    EXPECT_TRUE(bubble->has_new_result());
    EXPECT_FALSE(bubble->menu_visible);
    EXPECT_EQ(grabber->grabs, 0) << "a watch capture reads the band it was given";

    // The same sentence again adds no entry and no translation; white space and case do not make it new.
    ASSERT_TRUE(qt_wait_until([&] { return !watcher.capture_running(); }));
    ASSERT_TRUE(watcher.report(screen->image_of("open  the DOOR")));
    ASSERT_TRUE(qt_wait_until(
        [&] { return logs->count("Watch capture: the sentence shown last, nothing new.") == 1; }));
    ASSERT_TRUE(qt_wait_until([&] { return !watcher.capture_running(); }));
    ASSERT_TRUE(watcher.report(screen->image_of("Close the window")));
    ASSERT_TRUE(wait_for_history(2));
    EXPECT_EQ(history_sentences(*app->overlay()), (std::vector<std::string>{"Close the window", "Open the door"}));
    // Three sentences were reported and two translated: the repeat was recognised before it
    // reached the translator.
    EXPECT_EQ(translator->calls, 2);

    // A watch capture that reads nothing only logs it.
    ASSERT_TRUE(qt_wait_until([&] { return !watcher.capture_running(); }));
    const QString before = status();
    // An image without text. A triggered capture would show this as a warning and raise the panel;
    // here the status line and the panel have to stay as they are.
    ASSERT_TRUE(watcher.report(screen->image_of("")));
    ASSERT_TRUE(qt_wait_until([&] { return logs->count("Watch capture: Okunabilir") == 1; }));
    EXPECT_EQ(status(), before);
    EXPECT_FALSE(app->overlay()->isVisible());

    // Opening the panel takes the dot away.
    bubble->toggle_menu();
    bubble->toggle_menu();  // the second click expands
    EXPECT_TRUE(qt_wait_until([&] { return app->overlay()->isVisible(); }));
    EXPECT_FALSE(bubble->has_new_result());

    // Off: the watcher goes.
    app->set_auto_capture(false);
    EXPECT_FALSE(app->watcher());
    EXPECT_FALSE(watcher.running());
    EXPECT_EQ(read_config()["auto_capture"], false);
}

TEST_F(FakePartsTest, ANewSubtitleNeverWaitsBehindOneThatIsGoneAndATriggerKeepsItsPlace) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    Gate held;
    translator->gate = &held;
    // What a trigger's grab reads. It differs from both reported images, so the history tells
    // which route an entry came by.
    grabber->show("Turn off the lights");
    app = start_engine();
    ASSERT_TRUE(watcher.report(screen->image_of("Open the door")));
    ASSERT_TRUE(qt_wait_until([&] { return held.held(); }));
    EXPECT_TRUE(app->watcher()->capture_running());

    // A trigger waits behind the running capture; then the next subtitle
    // stands, and the first one's is gone: the trigger, then the new
    // subtitle, go on while the gone capture still hangs in translation.
    app->trigger_capture();
    ASSERT_TRUE(watcher.report(screen->image_of("Close the window")));
    // The first call still stands at the gate, so a second one can be counted only if another
    // capture was started beside it. Had the trigger waited for the first to finish, the count
    // would stay at 1.
    ASSERT_TRUE(qt_wait_until([&] { return translator->calls == 2; }));
    held.open();
    ASSERT_TRUE(wait_for_history(2));
    QTest::qWait(200);
    // Newest first: the trigger was shown, then the new subtitle. "Open the door" is missing
    // though it was translated, which is why 3 calls leave 2 entries; the short wait before gives
    // it time to turn up wrongly.
    EXPECT_EQ(history_sentences(*app->overlay()), (std::vector<std::string>{"Close the window", "Turn off the lights"}));
    EXPECT_EQ(translator->calls, 3);
    EXPECT_TRUE(qt_wait_until([&] { return !app->watcher()->capture_running(); }));
}

TEST_F(FakePartsTest, TheEndWaitsForACaptureInFlightOnlyWithinItsBound) {
    write_config({{"capture_region", a_region()}, {"ocr_languages", "eng"}});
    grabber->show("Open the door");
    Gate held;
    translator->gate = &held;
    app = start_engine();
    app->trigger_capture();
    app->trigger_capture();  // waiting: given up at the end
    // The first capture must have reached the translator before quit, or the end would have
    // nothing in flight to wait for.
    ASSERT_TRUE(qt_wait_until([&] { return held.held(); }));
    app->quit();
    EXPECT_FALSE(app->finish_work(std::chrono::milliseconds(100))) << "the capture is still held";
    // Let go, it ends on its own; the waiting one never runs.
    held.open();
    // Giving up the wait does not cancel the capture: its result still arrives after quit. One
    // grab and one call show that the waiting trigger was dropped before it took its picture.
    EXPECT_TRUE(wait_for_history(1));
    QTest::qWait(200);
    EXPECT_EQ(translator->calls, 1);
    EXPECT_EQ(grabber->grabs, 1);
}

TEST_F(FakePartsTest, SavesRunOneAtATimeInOrderAndOneBeyondTheQueueIsTurnedAwayAtOnce) {
    write_config({{"ocr_languages", "eng"}});
    Gate held;
    dictionary->save_gate = &held;
    app = start_engine();
    auto save = [&](const QString& word) { emit app->overlay()->add_to_dictionary(word, "çeviri", "", "noun", ""); };

    save("apple");
    // With "apple" held inside its save it no longer takes a waiting place, so the loop below
    // fills the queue exactly.
    ASSERT_TRUE(qt_wait_until([&] { return held.held(); }));
    std::vector<std::string> expected{"apple"};
    for (std::size_t i = 0; i < engine::TolvaroApp::MAX_WAITING_SAVES; ++i) {
        save(QString("word%1").arg(i));
        expected.push_back("word" + std::to_string(i));
    }
    // The last save accepted, which puts MAX_WAITING_SAVES at 8: word0 to word7 wait behind
    // "apple", and "pear" would be the ninth.
    EXPECT_EQ(status(), "'word7' kaydediliyor…");
    save("pear");
    // Answered on the spot, the card left ready for another try.
    EXPECT_NE(status(), "'pear' kaydediliyor…");
    EXPECT_TRUE(status().contains("'pear'")) << status().toStdString();

    held.open();
    ASSERT_TRUE(qt_wait_until([&] { return dictionary->added().size() == expected.size(); }));
    EXPECT_TRUE(qt_wait_until([&] { return status() == "'word7' sözlüğe eklendi!"; })) << status().toStdString();
    // Nine words, "apple" and the eight that waited, in the order they were asked for. "pear" is
    // absent, so a save turned away is not tried again later.
    EXPECT_EQ(dictionary->added(), expected);
}

TEST_F(FakePartsTest, TheDictionaryEntrySaysOnlyWhyThePageDidNotOpen) {
    using role_launch::DictionaryOpen;
    const QString before = QStringLiteral("önceki satır");
    // The first two answers need no message, so the line set beforehand has to survive them. The
    // other three replace it with their reason.
    const std::map<DictionaryOpen, QString> cases = {
        {DictionaryOpen::opened, before},
        {DictionaryOpen::server_starting, before},
        {DictionaryOpen::port_taken, QString::fromUtf8(role_launch::MESSAGE_PORT_TAKEN)},
        {DictionaryOpen::no_browser,
         QStringLiteral("Tarayıcı açılamadı; sözlüğü http://localhost:5000 adresinde açabilirsin.")},
        {DictionaryOpen::not_started, QStringLiteral("Sözlük açılamadı: Tolvaro sunucusu başlatılamadı.")},
    };
    app = start_engine();
    // Recorded on the worker as it emits, after the controller's queued call was posted.
    QSignalSpy answered(app->worker_signals(), &engine::WorkerSignals::dictionary_opened);
    for (const auto& [answer, line] : cases) {
        dictionary_answer->store(answer);
        app->overlay()->set_status(before);
        // Taken before the request, so an answer that comes at once is still counted as the one
        // awaited.
        const int calls = answered.count() + 1;
        app->open_dictionary();
        ASSERT_TRUE(qt_wait_until([&] { return answered.count() == calls; })) << static_cast<int>(answer);
        // The spy can count the answer before the controller's queued slot has run on this thread.
        // Handling the events here lets that slot set the status line before it is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(status(), line) << static_cast<int>(answer);
    }
    EXPECT_EQ(*dictionary_opens, static_cast<int>(cases.size()));
}
