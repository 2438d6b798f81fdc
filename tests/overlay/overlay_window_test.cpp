/*
 * Drives the overlay panel the way a user and its callers would, with synthetic mouse events and
 * direct calls, and checks the widgets, geometry, signals and fades that result. Each test builds
 * its own OverlayWindow, so no panel state passes from one to the next. Inner widgets are reached
 * through probe(), and two helpers turn the words area into plain lists, which is how skeleton
 * items and word cards are told apart. Outcomes that hang on a timer or a fade are polled with
 * qt_wait_until. Where replaced widgets could still be alive, deferred deletes are flushed before
 * anything is counted.
 */
#include "overlay/overlay_window.hpp"

#include "overlay/dock_bubble.hpp"
#include "overlay/frameless_resize.hpp"
#include "overlay/loading_skeleton.hpp"
#include "overlay/word_widget.hpp"
#include "sample_results.hpp"
#include "support/panel_probe.hpp"
#include "ui_test_helpers.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaro::overlay {
namespace {

using tolvaro::testing::probe;
using tolvaro::testing::qt_wait_until;
using tolvaro::testing::sample_result;
using tolvaro::testing::word_entry;

// What stands between the sentence card and the trailing stretch.
std::vector<QWidget*> result_items(const OverlayWindow& w) {
    // Index 0 is the sentence card and index count - 1 the stretch, so both ends are skipped. With
    // only those two in the layout the loop body does not run and the list is empty. Skeleton
    // items and word cards come back alike, in display order; a new fixed row in this layout would
    // shift every index used below.
    std::vector<QWidget*> items;
    const QVBoxLayout* layout = probe(w).words_layout;
    for (int i = 1; i < layout->count() - 1; ++i) items.push_back(layout->itemAt(i)->widget());
    return items;
}

// Filters the layout's items by type, so skeleton bars drop out and the cards keep their display
// order. The pointers belong to the panel: fetch them again after new content instead of keeping
// them across an update.
std::vector<WordWidget*> cards(const OverlayWindow& w) {
    std::vector<WordWidget*> out;
    for (QWidget* item : result_items(w))
        if (auto* card = qobject_cast<WordWidget*>(item)) out.push_back(card);
    return out;
}

// Recognises a pulse by its interval and not by its name, so a second timer left behind by an
// earlier skeleton is counted too. Stopped timers are ignored even while they still exist as
// children. Another active timer with the same interval anywhere below the panel would also raise
// the count.
int running_pulse_timers(const OverlayWindow& w) {
    int n = 0;
    for (const QTimer* t : w.findChildren<QTimer*>())
        if (t->isActive() && t->interval() == LoadingSkeleton::PULSE_MS) ++n;
    return n;
}

TEST(OverlayWindow, StartsHiddenWithItsLayout) {
    OverlayWindow w;
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.dock_bubble()->isVisible());
    EXPECT_EQ(w.size(), QSize(470, 620));
    EXPECT_EQ(w.minimumSize(), QSize(380, 320));
    // The panel sits 520 pixels in from the width of the available area but never left of 36. On a
    // width of 1920 that gives x 1400, leaving 50 pixels beside the 470 wide panel; on a width of
    // 500 it gives 36.
    const int available = QGuiApplication::primaryScreen()->availableGeometry().width();
    EXPECT_EQ(w.pos(), QPoint(std::max(36, available - 520), 70));
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(probe(w).container->objectName(), "overlayContainer");
    EXPECT_EQ(probe(w).history_btn->toolTip(), "Geçmiş");
    EXPECT_EQ(probe(w).collapse_btn->toolTip(), "Daireye Küçült");
    EXPECT_EQ(probe(w).close_btn->toolTip(), "Kapat");
    // isHidden() reads the widget's own hidden flag. isVisible() would be false for every child
    // here, since the panel itself has not been shown.
    EXPECT_TRUE(probe(w).history_panel->isHidden());
    EXPECT_TRUE(probe(w).clear_region_btn->isHidden());
    ASSERT_NE(probe(w).logo_label, nullptr);  // the shipped logo decodes
    EXPECT_EQ(probe(w).logo_label->pixmap().size(), QSize(26, 26));
    for (QPushButton* b : w.findChildren<QPushButton*>()) EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
}

TEST(OverlayWindow, RegionStateDrivesTheRegionButtons) {
    OverlayWindow w;
    // The sequence covers both directions of the change and ends on true, which leaves the clear
    // button available for the click further down.
    for (bool selected : {true, false, true}) {
        w.set_region_state(selected);
        EXPECT_EQ(w.region_selected(), selected);
        EXPECT_EQ(probe(w).region_btn->text(), selected ? "Bölge Güncelle" : "Bölge Seç");
        EXPECT_EQ(probe(w).clear_region_btn->isHidden(), !selected);
    }
    int selects = 0, clears = 0;
    QObject::connect(&w, &OverlayWindow::select_region_signal, [&] { ++selects; });
    QObject::connect(&w, &OverlayWindow::clear_region_signal, [&] { ++clears; });
    QTest::mouseClick(probe(w).region_btn, Qt::LeftButton);
    QTest::mouseClick(probe(w).clear_region_btn, Qt::LeftButton);
    EXPECT_EQ(selects, 1);
    EXPECT_EQ(clears, 1);
}

TEST(OverlayWindow, EdgeZonesAndCursors) {
    OverlayWindow w;  // 470 x 620
    // The zones on a plain widget of the panel's size, the cursors on the panel.
    QWidget plain;
    // Given the panel's size because the right and bottom zones are measured from the widget's far
    // edges.
    plain.resize(w.size());
    const FramelessResize zones(&plain, w.minimumSize());
    using E = FramelessResize::Edge;
    struct Case {
        QPoint pos;
        int edges;
        Qt::CursorShape cursor;
    };
    // Pairs of neighbouring pixels pin the border of each zone. On the left, x 8 still resizes and
    // x 9 does not. On the right, 470 - 8 = 462 is the first pixel that resizes and 461 is not;
    // the bottom row uses 620 - 8 = 612 in the same way. Corners are the two edge flags combined,
    // and they choose the diagonal cursor.
    const Case cases[] = {
        {{200, 300}, 0, Qt::ArrowCursor},
        {{8, 300}, E::Left, Qt::SizeHorCursor},
        {{9, 300}, 0, Qt::ArrowCursor},
        {{462, 300}, E::Right, Qt::SizeHorCursor},
        {{461, 300}, 0, Qt::ArrowCursor},
        {{200, 0}, E::Top, Qt::SizeVerCursor},
        {{200, 612}, E::Bottom, Qt::SizeVerCursor},
        {{3, 3}, E::Left | E::Top, Qt::SizeFDiagCursor},
        {{465, 615}, E::Right | E::Bottom, Qt::SizeFDiagCursor},
        {{465, 3}, E::Right | E::Top, Qt::SizeBDiagCursor},
        {{3, 615}, E::Left | E::Bottom, Qt::SizeBDiagCursor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.pos.x(), c.pos.y()}));
        // Zone and cursor are checked at the same point, so the panel cannot drift from the zones
        // that FramelessResize computes by itself.
        EXPECT_EQ(zones.edges_at(c.pos), c.edges);
        tolvaro::testing::hover(&w, c.pos);
        EXPECT_EQ(w.cursor().shape(), c.cursor);
    }
}

// The steps build on each other: each gesture starts from the geometry the previous one left, so
// the reference rectangle is taken anew before each. Reordering them changes the sizes the later
// steps start from.
TEST(OverlayWindow, EdgesResizeDownToTheMinimumAndTheMiddleDrags) {
    OverlayWindow w;
    w.show();
    const QRect start = w.geometry();

    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(2, 300));
    QTest::mouseMove(&w, QPoint(2 + 60, 300));  // the left edge follows; the right one stays
    // Only the left side moves by 60, so the width goes from 470 to 410 while the right side stays
    // put.
    EXPECT_EQ(w.geometry(), start.adjusted(60, 0, 0, 0));
    QTest::mouseMove(&w, QPoint(2 + 1000, 300));
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(2 + 1000, 300));
    // The pull goes far past the limit, and the width stops at the minimum.
    EXPECT_EQ(w.width(), OverlayWindow::MIN_WIDTH);
    // Guards against a clamp that limits the width but still moves the window: the side opposite
    // the dragged one has to stay fixed even when the minimum is reached.
    EXPECT_EQ(w.geometry().right(), start.right());
    // Released: a move without the button changes nothing.
    const QRect released = w.geometry();
    tolvaro::testing::hover(&w, QPoint(200, 200));
    EXPECT_EQ(w.geometry(), released);

    const QRect before_top = w.geometry();
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(100, 4));
    QTest::mouseMove(&w, QPoint(100, 4 + 2000));
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(100, 4 + 2000));
    EXPECT_EQ(w.height(), OverlayWindow::MIN_HEIGHT);
    // Same rule for the height: the top edge is dragged down too far, and the bottom edge must not
    // move.
    EXPECT_EQ(w.geometry().bottom(), before_top.bottom());

    // A corner resizes both ways.
    const QRect before_corner = w.geometry();
    // Two pixels in from both far edges lies in the right and the bottom zone at once. The panel
    // is at its minimum size by now, so the corner is pulled outward, where no limit interferes.
    const QPoint corner(w.width() - 2, w.height() - 2);
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, corner);
    QTest::mouseMove(&w, corner + QPoint(40, 30));
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, corner + QPoint(40, 30));
    EXPECT_EQ(w.geometry(), before_corner.adjusted(0, 0, 40, 30));

    // A press on a label, away from the edges, drags the whole panel.
    const QRect before_drag = w.geometry();
    const QPoint on_status = probe(w).status_label->rect().center();
    QTest::mousePress(probe(w).status_label, Qt::LeftButton, Qt::NoModifier, on_status);
    // The press went to the label but the move goes to the panel, so the point is carried over
    // through global coordinates. Without that mapping the label's own offset inside the panel
    // would be added to the drag distance.
    QTest::mouseMove(&w, w.mapFromGlobal(probe(w).status_label->mapToGlobal(on_status)) + QPoint(-30, 25));
    // No position is given, so QTest uses the centre of the panel. The geometry check that follows
    // therefore also shows that the release itself does not drag.
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier);
    EXPECT_EQ(w.geometry(), before_drag.translated(-30, 25));
    const QRect dropped = w.geometry();
    // A move after the release must leave the panel where it was dropped, which fails if the drag
    // state outlives the button.
    tolvaro::testing::hover(&w, QPoint(200, 200));
    EXPECT_EQ(w.geometry(), dropped);
}

TEST(OverlayWindow, SkeletonTwiceLeavesOneSkeletonAndOnePulse) {
    OverlayWindow w;
    w.show_loading_skeleton();
    // Never laid out yet: the bars take the 160-pixel floor.
    std::vector<int> floor_widths;
    for (int i = 0; i < 3; ++i) floor_widths.push_back(probe(w).skeleton_items()[i]->maximumWidth());
    // The floor times each bar's share, cut down to whole pixels: 160 * 0.92 = 147.2 gives 147,
    // 160 * 0.65 = 104, and 160 * 0.78 = 124.8 gives 124.
    EXPECT_EQ(floor_widths, (std::vector<int>{147, 104, 124}));
    // A result in between puts the panel on screen and replaces the first skeleton, so the second
    // one is built in a words area that has a real width.
    w.update_content(sample_result());
    w.show_loading_skeleton();
    // Widgets queued for deletion remain children until the event loop handles them. They are
    // removed here so that the lookups by child below find the current skeleton alone.
    tolvaro::testing::flush_deferred_deletes();

    EXPECT_EQ(probe(w).status_label->text(), "Ekran yakalanıyor ve çevriliyor…");
    EXPECT_TRUE(probe(w).eng_label->text().isEmpty());
    EXPECT_TRUE(probe(w).tr_label->text().isEmpty());
    const std::vector<QWidget*> items = result_items(w);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(probe(w).skeleton_items().size(), 5u);
    std::vector<int> heights, widths;
    for (QWidget* item : items) heights.push_back(item->maximumHeight());
    // Three text bars of 16 pixels come first, then two card placeholders of 58.
    EXPECT_EQ(heights, (std::vector<int>{16, 16, 16, 58, 58}));
    // Shown now: the bars follow the width of the words area.
    const int available = probe(w).words_widget->width() - 4;
    // Makes sure the measured width and not the floor decides the bars; otherwise the next check
    // could pass on the fixed widths.
    ASSERT_GT(available, 160);
    for (int i = 0; i < 3; ++i) widths.push_back(items[i]->maximumWidth());
    // The conversion to int cuts off the fraction, and the expected values have to do the same.
    // With 401 available pixels the bars are 368, 260 and 312 wide.
    EXPECT_EQ(widths, (std::vector<int>{int(available * 0.92), int(available * 0.65), int(available * 0.78)}));
    EXPECT_EQ(running_pulse_timers(w), 1);
    auto* pulse = w.findChild<QTimer*>(LoadingSkeleton::PULSE_NAME);
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->interval(), 420);

    // Every item takes the same tone at each tick; bars keep their radius.
    const QString before = items[0]->styleSheet();
    // Waits for a tick to repaint the first bar. No events are processed between here and the
    // style checks below, so the first and the last item are read at the same tick.
    ASSERT_TRUE(qt_wait_until([&] { return items[0]->styleSheet() != before; }));
    EXPECT_TRUE(items[0]->styleSheet().contains("#0a1c33"));
    EXPECT_TRUE(items[0]->styleSheet().contains("8px"));
    EXPECT_TRUE(items[4]->styleSheet().contains("#0a1c33"));
    EXPECT_TRUE(items[4]->styleSheet().contains("14px"));

    // A status line alone leaves the skeleton pulsing; a result clears it.
    w.set_status("Uyarı: bağlantı yok");
    EXPECT_EQ(running_pulse_timers(w), 1);
    w.update_content(sample_result());
    tolvaro::testing::flush_deferred_deletes();
    // A result has to stop the pulse as well as remove the items.
    EXPECT_EQ(running_pulse_timers(w), 0);
    EXPECT_TRUE(probe(w).skeleton_items().empty());
    EXPECT_EQ(cards(w).size(), 4u);
}

// The order matters to whoever handles the signal: the old sentence must be gone and the skeleton
// in place before a capture starts.
TEST(OverlayWindow, CaptureButtonShowsTheSkeletonBeforeItAsks) {
    OverlayWindow w;
    w.update_content(sample_result());
    size_t skeleton_at_signal = 0;
    bool sentence_gone = false;
    // The state is copied inside the slot, which runs during the emit. Checking after the click
    // could not tell a skeleton shown before the signal from one shown after it.
    QObject::connect(&w, &OverlayWindow::trigger_capture_signal, [&] {
        skeleton_at_signal = probe(w).skeleton_items().size();
        sentence_gone = probe(w).eng_label->text().isEmpty();
    });
    QTest::mouseClick(probe(w).capture_btn, Qt::LeftButton);
    EXPECT_EQ(skeleton_at_signal, 5u);
    EXPECT_TRUE(sentence_gone);
}

TEST(OverlayWindow, RendersTheResultWithKnownWordsMarked) {
    OverlayWindow w;
    // The second argument lists the words that are already in the dictionary; the matching card is
    // the second one.
    w.update_content(sample_result(), {"night"});
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(probe(w).status_label->text(), "Seçili bölgeden alt yazı okundu ve çevrildi.");
    EXPECT_EQ(probe(w).eng_label->text(), "EN: The night is young.");
    EXPECT_EQ(probe(w).tr_label->text(), "TR: Gece daha genç.");
    const auto shown = cards(w);
    ASSERT_EQ(shown.size(), 4u);
    for (auto* card : shown) EXPECT_TRUE(card->isVisible());
    std::vector<std::string> originals;
    for (auto* card : shown) originals.push_back(card->original);
    // Cards keep the order of the sentence and the spelling found in it, including the full stop
    // of the last word.
    EXPECT_EQ(originals, (std::vector<std::string>{"The", "night", "is", "young."}));

    // A known word is marked in several places at once: the flag, the button text, the border and
    // the word markup. The first card, which is not in the list, shows the other side of the
    // border and button choices.
    EXPECT_TRUE(shown[1]->is_known);
    EXPECT_EQ(shown[1]->add_btn->text(), "✓ Zaten Sözlükte");
    EXPECT_TRUE(shown[1]->styleSheet().contains("2px solid #34d399"));
    EXPECT_TRUE(shown[1]->word_markup().contains("✓ Sözlükte"));
    EXPECT_FALSE(shown[0]->is_known);
    EXPECT_EQ(shown[0]->add_btn->text(), "Sözlüğe Ekle");
    EXPECT_TRUE(shown[0]->styleSheet().contains("1px solid #123256"));

    // A result without words: sentence and translation, no card.
    CaptureResult bare = sample_result();
    // Follows a result that had four cards, so an empty word list has to remove the old cards and
    // not merely add none.
    bare.words.clear();
    w.update_content(bare);
    tolvaro::testing::flush_deferred_deletes();
    EXPECT_TRUE(result_items(w).empty());
    EXPECT_EQ(probe(w).eng_label->text(), "EN: The night is young.");
}

TEST(OverlayWindow, AnUntranslatedSentenceAndWordSaySo) {
    OverlayWindow w;
    CaptureResult result = sample_result();
    // The sentence and one of its two words lack a translation. Each gap is reported in its own
    // place, and the word that has a translation keeps it.
    result.translation.clear();
    result.words = {word_entry("night", "night", ""), word_entry("young", "young", "genç")};
    w.update_content(result);
    EXPECT_EQ(probe(w).status_label->text(), "Alt yazı okundu, ama çevirisi alınamadı.");
    EXPECT_EQ(probe(w).eng_label->text(), "EN: The night is young.");
    EXPECT_EQ(probe(w).tr_label->text(), "TR: (çeviri alınamadı)");
    const auto shown = cards(w);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->translation_label->text(), "(çeviri alınamadı)");
    EXPECT_EQ(shown[1]->translation_label->text(), "genç");
    // Replayed from the history, it still does not pass for translated.
    w.replay_history_entry(w.history()[0]);
    EXPECT_EQ(probe(w).status_label->text(), "Alt yazı okundu, ama çevirisi alınamadı.");
}

TEST(OverlayWindow, MarkupInRecognisedTextIsShownAsText) {
    OverlayWindow w;
    CaptureResult result = sample_result("<b>bold</b> & <img src=x>");
    // Puts markup into all four fields, since each reaches the screen by its own path.
    result.words = {word_entry("<b>bold</b>", "<b>bold</b>", "<i>kalın</i> &amp;", "a<b")};
    w.update_content(result);
    EXPECT_EQ(probe(w).eng_label->textFormat(), Qt::PlainText);
    const auto shown = cards(w);
    ASSERT_EQ(shown.size(), 1u);
    // The word line is built as markup, so recognised text has to be escaped before it goes in.
    // The translation label is set to plain text instead and must hold the string unescaped, as
    // checked below; escaping there would show the entities to the user.
    EXPECT_TRUE(shown[0]->word_markup().contains("&lt;b&gt;bold&lt;/b&gt;"));
    EXPECT_TRUE(shown[0]->word_markup().contains("(a&lt;b)"));
    EXPECT_FALSE(shown[0]->word_markup().contains("<b>bold"));
    EXPECT_EQ(shown[0]->translation_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(shown[0]->translation_label->text(), "<i>kalın</i> &amp;");
    // Empty type: no parentheses.
    w.update_content(sample_result());
    CaptureResult untyped = sample_result();
    untyped.words = {word_entry("go", "go", "git")};
    w.update_content(untyped);
    EXPECT_FALSE(cards(w)[0]->word_markup().contains("("));
}

// Follows one card through ready, saving, failed, saving again and saved. A click emits the signal
// only in the ready state, so the number of recorded signals shows which clicks were accepted.
TEST(OverlayWindow, ACardAddsItsWordOnce) {
    OverlayWindow w;
    CaptureResult result = sample_result();
    // The spelling in the sentence and the dictionary form differ on purpose, to show which of
    // them is sent on.
    result.words = {word_entry("Night", "night", "gece", "noun", "Night fell."),
                    word_entry("young", "young", "genç", "adjective")};
    w.update_content(result, {"young"});
    std::vector<std::vector<QString>> added;
    QObject::connect(&w, &OverlayWindow::add_to_dictionary,
                     [&](const QString& a, const QString& b, const QString& c, const QString& d, const QString& e) {
                         added.push_back({a, b, c, d, e});
                     });
    const auto shown = cards(w);
    QTest::mouseClick(shown[0]->add_btn, Qt::LeftButton);
    // This second click comes while the first save is still open and must not send the word again.
    QTest::mouseClick(shown[0]->add_btn, Qt::LeftButton);
    QTest::mouseClick(shown[1]->add_btn, Qt::LeftButton);  // known: no action
    ASSERT_EQ(added.size(), 1u);
    // The arguments are word, translation, example, type and language. The word is the dictionary
    // form, and the example is the captured sentence and not the entry's own "Night fell.".
    EXPECT_EQ(added[0], (std::vector<QString>{"night", "gece", "The night is young.", "noun", "İngilizce"}));
    // Not "added" before the save has said so.
    EXPECT_EQ(shown[0]->add_btn->text(), "Kaydediliyor…");
    EXPECT_EQ(shown[0]->save_state(), WordWidget::SaveState::saving);
    EXPECT_EQ(shown[1]->add_btn->text(), "✓ Zaten Sözlükte");

    // A failed save leaves the card ready to try again, saying why; only a
    // save that landed (or met the word already there) says "Eklendi".
    w.show_save_outcome("night", false, "Oturumunun süresi doldu, yeniden giriş yap.");
    EXPECT_EQ(shown[0]->add_btn->text(), "Tekrar Dene");
    EXPECT_EQ(shown[0]->save_state(), WordWidget::SaveState::ready);
    EXPECT_FALSE(shown[0]->save_note_label->isHidden());
    EXPECT_EQ(shown[0]->save_note_label->text(), "Oturumunun süresi doldu, yeniden giriş yap.");
    // After a failure the same button must emit again, which brings the count to two.
    QTest::mouseClick(shown[0]->add_btn, Qt::LeftButton);
    ASSERT_EQ(added.size(), 2u);
    // Outcomes are matched to cards by word, and this card was known from the start, so it has no
    // save to finish.
    w.show_save_outcome("young", true, "");  // not saving: nothing changes
    EXPECT_EQ(shown[1]->add_btn->text(), "✓ Zaten Sözlükte");
    w.show_save_outcome("night", true, "");
    EXPECT_EQ(shown[0]->add_btn->text(), "✓ Eklendi");
    EXPECT_EQ(shown[0]->save_state(), WordWidget::SaveState::saved);
    // The message from the failed attempt must not stay beside a successful one.
    EXPECT_TRUE(shown[0]->save_note_label->isHidden());
    QTest::mouseClick(shown[0]->add_btn, Qt::LeftButton);
    EXPECT_EQ(added.size(), 2u);

    // Without a sentence the dictionary's example goes along.
    result.sentence.clear();
    // The cards are rebuilt, and no known words are passed this time. The new card for the same
    // word therefore starts out ready again, although its predecessor had been saved.
    w.update_content(result);
    QTest::mouseClick(cards(w)[0]->add_btn, Qt::LeftButton);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[2][2], "Night fell.");
}

// A second call during the fade must not start it over, since that would make the panel flash back
// to transparent.
TEST(OverlayWindow, FadeInOnAVisiblePanelLeavesItsFadeAlone) {
    OverlayWindow w;
    w.fade_in();
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(w.fade_running());
    // Lets the opacity rise above its starting value, so that a restart would show as a drop in
    // the comparison below.
    ASSERT_TRUE(qt_wait_until([&] { return w.windowOpacity() > 0.05; }));
    const double midway = w.windowOpacity();
    w.fade_in();
    EXPECT_GE(w.windowOpacity(), midway);
    ASSERT_TRUE(qt_wait_until([&] { return !w.fade_running(); }));
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
}

TEST(OverlayWindow, ClosingTwiceHidesOnceAndRestoresOpacity) {
    OverlayWindow w;
    w.show();
    int hides = 0;
    struct HideCounter : QObject {
        int* n;
        explicit HideCounter(int* n) : n(n) {}
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Hide) ++*n;
            // Returning false lets the event go on to the panel, so counting does not change how
            // it hides.
            return false;
        }
    } counter(&hides);
    w.installEventFilter(&counter);
    QTest::mouseClick(probe(w).close_btn, Qt::LeftButton);
    // The second click has to land while the fade is under way; before that point the opacity
    // could still be at its full value.
    ASSERT_TRUE(qt_wait_until([&] { return w.windowOpacity() < 0.95; }));
    QTest::mouseClick(probe(w).close_btn, Qt::LeftButton);
    ASSERT_TRUE(qt_wait_until([&] { return !w.isVisible(); }));
    // Leaves time for a late second hide to arrive before the events are counted.
    QTest::qWait(50);
    EXPECT_EQ(hides, 1);
    // The fade ends at a low opacity, which has to be put back or the next plain show would bring
    // up a transparent panel.
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
    // The counter is declared after the panel and so is destroyed before it; the filter is
    // detached while both are alive.
    w.removeEventFilter(&counter);
}

TEST(OverlayWindow, AResultDuringAFadeOutBringsThePanelBack) {
    OverlayWindow w;
    w.show();
    // No events run between this call and the result, so the fade-out has only just been started
    // when the content arrives.
    w.fade_out();
    w.update_content(sample_result());
    ASSERT_TRUE(qt_wait_until([&] { return !w.fade_running(); }));
    // Checked after the last fade has ended, because a finishing fade-out that was not called off
    // would hide the panel only then.
    EXPECT_TRUE(w.isVisible());
    EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
}

TEST(OverlayWindow, CollapseShowsTheBubbleAndAResultBringsThePanelBack) {
    OverlayWindow w;
    // Any showing of the panel hides the bubble.
    w.dock_bubble()->show();
    w.show();
    EXPECT_FALSE(w.dock_bubble()->isVisible());
    // The bubble was closed with its menu open.
    w.dock_bubble()->open_menu();
    w.dock_bubble()->close_bubble();
    // The bubble was left with its menu opened earlier, so collapsing also has to bring the menu
    // back to its closed state.
    QTest::mouseClick(probe(w).collapse_btn, Qt::LeftButton);
    EXPECT_TRUE(w.dock_bubble()->isVisible());
    EXPECT_FALSE(w.dock_bubble()->menu_visible);
    EXPECT_TRUE(w.dock_bubble()->capture_button->isHidden());
    // The bubble is up at once, while the panel may take a moment to disappear, so only the panel
    // is waited for.
    ASSERT_TRUE(qt_wait_until([&] { return !w.isVisible(); }));

    w.update_content(sample_result());
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.dock_bubble()->isVisible());
}

// A capture from the bubble takes the same route as one from the panel: one signal, the skeleton,
// and the panel in view with the bubble gone.
TEST(OverlayWindow, BubbleCaptureExpandsAndStartsFromThePanel) {
    OverlayWindow w;
    w.collapse_to_bubble();
    int triggers = 0;
    QObject::connect(&w, &OverlayWindow::trigger_capture_signal, [&] { ++triggers; });
    QTest::mouseClick(w.dock_bubble()->main_button, Qt::LeftButton);
    // The capture button belongs to the menu, so the click below means something only once the
    // menu is open.
    ASSERT_TRUE(w.dock_bubble()->menu_visible);
    QTest::mouseClick(w.dock_bubble()->capture_button, Qt::LeftButton);
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(probe(w).skeleton_items().size(), 5u);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.dock_bubble()->isVisible());
}

TEST(OverlayWindow, TheWatchToggleSpeaksOnlyForTheUser) {
    OverlayWindow w;
    std::vector<bool> toggled;
    QObject::connect(&w, &OverlayWindow::auto_capture_toggled, [&](bool on) { toggled.push_back(on); });
    EXPECT_EQ(probe(w).auto_capture_btn->text(), "Otomatik");
    EXPECT_EQ(probe(w).auto_capture_btn->toolTip(), "Otomatik Yakala");
    EXPECT_FALSE(probe(w).auto_capture_btn->isChecked());
    // Setting the state from code updates the button but must stay silent; otherwise the code that
    // set it would be told of its own change.
    w.set_auto_capture_state(true);
    EXPECT_TRUE(probe(w).auto_capture_btn->isChecked());
    EXPECT_TRUE(toggled.empty());
    QTest::mouseClick(probe(w).auto_capture_btn, Qt::LeftButton);
    QTest::mouseClick(probe(w).auto_capture_btn, Qt::LeftButton);
    // The button was already on, so the first click reports false and the second true.
    EXPECT_EQ(toggled, (std::vector<bool>{false, true}));
}

// The quiet route stores and renders a result like update_content, but leaves the panel's
// visibility as it found it. When the panel is away, the bubble appears with a mark for the new
// result.
TEST(OverlayWindow, AQuietResultBringsNoWindowForwardAndTheBubbleTellsOfIt) {
    // In view: rendered in place, no fade, the bubble untouched.
    {
        OverlayWindow w;
        w.show();
        w.show_result_quietly(sample_result("First line."));
        EXPECT_EQ(probe(w).eng_label->text(), "EN: First line.");
        EXPECT_FALSE(w.fade_running());
        EXPECT_DOUBLE_EQ(w.windowOpacity(), 1.0);
        EXPECT_FALSE(w.dock_bubble()->isVisible());
        EXPECT_FALSE(w.dock_bubble()->has_new_result());
        EXPECT_EQ(w.history().size(), 1u);
    }
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so an entry cannot hold
        // state of its own.
        void (*put_away)(OverlayWindow&);
    };
    const Case cases[] = {
        {"closed", [](OverlayWindow& w) { w.hide(); }},
        {"collapsed", [](OverlayWindow& w) { w.collapse_to_bubble(); }},
        {"fading out after a close", [](OverlayWindow& w) { w.fade_out(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayWindow w;
        w.show();
        c.put_away(w);
        w.show_result_quietly(sample_result("Second line."));
        // Passes at once for the hidden panel and waits out the others. In the fading case this is
        // the point of the test: update_content would bring the panel back, while a quiet result
        // lets the fade finish.
        ASSERT_TRUE(qt_wait_until([&] { return !w.isVisible(); }));
        EXPECT_EQ(probe(w).eng_label->text(), "EN: Second line.");
        EXPECT_EQ(w.history().size(), 1u);
        EXPECT_TRUE(w.dock_bubble()->isVisible());
        EXPECT_TRUE(w.dock_bubble()->has_new_result());
        EXPECT_FALSE(w.dock_bubble()->menu_visible);
        // Opening the panel, however, takes the dot away.
        w.expand_from_dock();
        EXPECT_TRUE(w.isVisible());
        EXPECT_FALSE(w.dock_bubble()->has_new_result());
    }
}

}  // namespace
// Stands after the unnamed namespace has closed; the helpers and using-declarations from it are
// still found here because they belong to the same translation unit.
TEST(OverlayWindow, ACardNamesTheWordTypeInTurkishAndAnUnknownOneAsItCame) {
    OverlayWindow w;
    CaptureResult result = sample_result("Run quickly");
    // One type in lower case, one capitalised and one that has no Turkish name, so the lookup has
    // to ignore the capital and fall back to the original text.
    result.words = {word_entry("Run", "run", "koş", "verb"), word_entry("quickly", "quickly", "hızlıca", "Adverb"),
                    word_entry("x", "x", "x", "gerund")};
    w.update_content(result);
    const auto shown = cards(w);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[0]->word_markup().contains("(fiil)")) << shown[0]->word_markup().toStdString();
    EXPECT_TRUE(shown[1]->word_markup().contains("(zarf)"));
    EXPECT_TRUE(shown[2]->word_markup().contains("(gerund)"));
    // The English type is what a save sends on, as saved words keep it.
    QSignalSpy added(&w, &OverlayWindow::add_to_dictionary);
    shown[0]->on_add_clicked();
    ASSERT_EQ(added.count(), 1);
    // Index 3 is the type argument. The Turkish name is for display only and must not reach the
    // dictionary.
    EXPECT_EQ(added[0][3].toString(), "verb");
}

}  // namespace tolvaro::overlay
