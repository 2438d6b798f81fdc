/*
 * Follows captured sentences from the overlay window into its history list and back out through
 * replay. New results go to the front of a bounded history, and an open list is rebuilt from it
 * with the newest row first. Pressing a row renders its entry again without recording it as new.
 * Replaced widgets are deleted only when deferred deletes run, so the tests flush those before
 * counting rows or cards.
 */
#include "overlay/history_row.hpp"
#include "overlay/overlay_window.hpp"
#include "overlay/word_widget.hpp"
#include "sample_results.hpp"
#include "support/panel_probe.hpp"
#include "ui_test_helpers.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaro::overlay {
namespace {

using tolvaro::testing::flush_deferred_deletes;
using tolvaro::testing::probe;
using tolvaro::testing::sample_result;

// Collects only the history rows. The stretch has no widget and the line for an empty history is a
// plain label, so the cast gives null for both and they are skipped.
std::vector<HistoryRow*> rows(const OverlayWindow& w) {
    std::vector<HistoryRow*> out;
    const QVBoxLayout* list = probe(w).history_list_layout;
    for (int i = 0; i < list->count(); ++i)
        if (auto* row = qobject_cast<HistoryRow*>(list->itemAt(i)->widget())) out.push_back(row);
    return out;
}

TEST(History, KeepsTheNewestThirty) {
    OverlayWindow w;
    for (int i = 1; i <= 31; ++i) w.update_content(sample_result("sentence " + std::to_string(i)));
    flush_deferred_deletes();
    // The first of the 31 sentences has been pushed out, so entry 29 is sentence 2.
    ASSERT_EQ(w.history().size(), 30u);
    EXPECT_EQ(w.history()[0].sentence, "sentence 31");
    EXPECT_EQ(w.history()[29].sentence, "sentence 2");
    // Opening the list builds it: newest first, after the stretch.
    w.toggle_history();
    // These pointers are good only until the list is rebuilt, so the rows are collected anew after
    // the next update.
    const auto shown = rows(w);
    ASSERT_EQ(shown.size(), 30u);
    EXPECT_EQ(shown.front()->entry().sentence, "sentence 31");
    EXPECT_EQ(probe(w).history_list_layout->itemAt(0)->widget(), nullptr);  // the stretch stays on top
    EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d$").match(QString::fromStdString(shown[0]->entry().time)).hasMatch());

    // An open list follows every new result.
    w.update_content(sample_result("sentence 32"));
    flush_deferred_deletes();
    EXPECT_EQ(rows(w).size(), 30u);
    EXPECT_EQ(rows(w).front()->entry().sentence, "sentence 32");
}

TEST(History, RowTextIsCutAfterFortySixCodePoints) {
    // The seven Turkish letters take two bytes each in UTF-8, so this is 53 bytes but 46 code
    // points. Counting bytes would cut it too early, perhaps in the middle of a letter.
    const std::string turkish46 = "çğıİöşü" + std::string(39, 'a');  // 7 + 39 code points
    struct Case {
        std::string sentence;
        QString shown;
    };
    const Case cases[] = {
        {std::string(46, 'x'), QString(46, 'x')},
        {std::string(47, 'x'), QString(46, 'x') + "..."},
        {turkish46, QString::fromStdString(turkish46)},
        {turkish46 + "ş", QString::fromStdString(turkish46) + "..."},
        {"😀" + std::string(46, 'y'), "😀" + QString(45, 'y') + "..."},  // one code point, two UTF-16 units
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        // The emoji case has 47 code points, so the emoji and 45 of the letters remain. Counting
        // UTF-16 units would leave one letter fewer.
        EXPECT_EQ(history_row_text(c.sentence), c.shown);
        HistoryRow row(HistoryEntry{c.sentence, "", {}, "", "09:05"});
        const auto labels = row.findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        EXPECT_EQ(labels[0]->text(), "09:05");
        EXPECT_EQ(labels[1]->text(), c.shown);
    }
}

TEST(History, EmptyHistoryShowsItsLineAtTheTop) {
    OverlayWindow w;
    w.toggle_history();
    EXPECT_FALSE(probe(w).history_panel->isHidden());
    // The count is 2 both for an empty history and for a single row, so the positions have to be
    // checked as well: the label stands above the stretch, a row below it.
    ASSERT_EQ(probe(w).history_list_layout->count(), 2);
    auto* line = qobject_cast<QLabel*>(probe(w).history_list_layout->itemAt(0)->widget());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "Bu oturumda henüz bir şey yakalanmadı.");
    EXPECT_EQ(probe(w).history_list_layout->itemAt(1)->widget(), nullptr);

    // A single row stands below the stretch.
    w.update_content(sample_result());
    flush_deferred_deletes();
    ASSERT_EQ(probe(w).history_list_layout->count(), 2);
    EXPECT_EQ(probe(w).history_list_layout->itemAt(0)->widget(), nullptr);
    EXPECT_NE(qobject_cast<HistoryRow*>(probe(w).history_list_layout->itemAt(1)->widget()), nullptr);

    w.toggle_history();
    EXPECT_TRUE(probe(w).history_panel->isHidden());
}

TEST(History, ReplayRendersWithoutChangingTheHistory) {
    OverlayWindow w;
    for (int i = 1; i <= 30; ++i) w.update_content(sample_result("sentence " + std::to_string(i)), {"night"});
    flush_deferred_deletes();
    // A copy, so that it still shows the earlier state if the replay changes the window's own
    // history.
    const std::vector<HistoryEntry> before = w.history().entries();
    w.toggle_history();

    // Any button replays, from inside the row's own press handler.
    QPointer<HistoryRow> pressed = rows(w)[20];
    // The replay rebuilds the list while this row is still handling the press. Deleting the row at
    // once would pull the object out from under its own handler.
    QTest::mousePress(pressed, Qt::RightButton);
    EXPECT_FALSE(pressed.isNull());  // deleted only once back in the event loop
    QTest::mouseRelease(pressed, Qt::RightButton);
    flush_deferred_deletes();
    EXPECT_TRUE(pressed.isNull());

    EXPECT_TRUE(probe(w).history_panel->isHidden());
    EXPECT_EQ(w.history().entries(), before);  // times and order too
    EXPECT_EQ(rows(w).size(), 30u);
    EXPECT_EQ(probe(w).eng_label->text(), "EN: sentence 10");
    EXPECT_EQ(probe(w).status_label->text(), "Seçili bölgeden alt yazı okundu ve çevrildi.");

    // The known words of the last render mark the replayed cards; buttons are fresh.
    int known = 0, active = 0;
    // Sums over the cards of the replayed result; cards of earlier renders are gone after the
    // flush.
    for (auto* card : w.findChildren<WordWidget*>()) {
        known += card->is_known;
        active += card->add_btn->text() == "Sözlüğe Ekle";
    }
    // Of the four words only "night" was passed as known. The other three cards offer the add
    // button again.
    EXPECT_EQ(known, 1);
    EXPECT_EQ(active, 3);
}

TEST(History, ReplayBeforeAnyRenderUsesNoKnownWords) {
    OverlayWindow w;
    // Built by hand, so no update_content call has supplied known words before the replay.
    HistoryEntry entry{"The night is young.", "Gece daha genç.", sample_result().words, "İngilizce", "10:00"};
    w.replay_history_entry(entry);
    // The replayed entry is shown but not added, so the history stays empty.
    EXPECT_TRUE(w.history().empty());
    const auto shown = w.findChildren<WordWidget*>();
    ASSERT_EQ(shown.size(), 4);
    for (auto* card : shown) EXPECT_FALSE(card->is_known);
    // Replay brings up the window itself; nothing in this test has shown it before.
    EXPECT_TRUE(w.isVisible());
}

}  // namespace
}  // namespace tolvaro::overlay
