/*
 * Drives a small floating bubble with synthetic mouse, enter and leave events and checks how it
 * reacts. A press on the main button ends either as a click, which toggles the menu, or as a drag,
 * which moves the bubble and pins it where it was dropped. An idle timer fades the bubble when the
 * pointer is away, and the pointer or a new result brings it back. The open menu holds that timer
 * off, so the order of entering, opening and leaving matters. Fades run over time, so the tests
 * wait for an opacity rather than read it at once.
 */
#include "overlay/dock_bubble.hpp"

#include "ui_test_helpers.hpp"

#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvaro::overlay {
namespace {

using tolvaro::testing::qt_wait_until;

// The event is sent straight to the widget, so the real pointer stays where it is and the test
// does not depend on the window system.
void enter(QWidget* w) {
    QEnterEvent event(QPointF(100, 60), QPointF(100, 60), w->mapToGlobal(QPointF(100, 60)));
    QApplication::sendEvent(w, &event);
}

void leave(QWidget* w) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(w, &event);
}

// Starts at the middle of the 56 by 56 main button. The offset is the whole movement, made in one
// step and with the button held down.
void press_move_release(QWidget* button, QPoint offset) {
    const QPoint start(28, 28);
    QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, start);
    QTest::mouseMove(button, start + offset);
    QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, start + offset);
}

TEST(DockBubble, BuildsItsButtonsHidden) {
    DockBubble b;
    EXPECT_FALSE(b.isVisible());
    EXPECT_EQ(b.size(), QSize(220, 120));
    EXPECT_EQ(b.main_button->geometry(), QRect(148, 28, 56, 56));
    EXPECT_EQ(b.capture_button->geometry(), QRect(24, 41, 90, 38));
    EXPECT_EQ(b.close_button->geometry(), QRect(192, 18, 20, 20));
    EXPECT_EQ(b.capture_button->text(), "Yakala");
    EXPECT_TRUE(b.capture_button->isHidden());
    EXPECT_TRUE(b.close_button->isHidden());
    EXPECT_FALSE(b.main_button->icon().isNull());  // the shipped logo, tinted white
    EXPECT_TRUE(b.main_button->text().isEmpty());
}

TEST(DockBubble, TheNewResultDotWakesTheBubbleAndLetsClicksThrough) {
    DockBubble b;
    b.dock_to_right();
    b.show_without_focus();
    EXPECT_TRUE(b.isVisible());
    EXPECT_FALSE(b.testAttribute(Qt::WA_ShowWithoutActivating));  // later shows activate as before
    EXPECT_FALSE(b.has_new_result());
    // Idle and faint, then a result arrives.
    b.setWindowOpacity(DockBubble::IDLE_OPACITY);
    b.show_new_result();
    EXPECT_TRUE(b.has_new_result());
    ASSERT_TRUE(qt_wait_until([&] { return b.windowOpacity() > 0.99; }));
    // The dot sits on the main button's rim; a click there still opens the menu.
    EXPECT_TRUE(b.main_button->geometry().contains(b.new_result_badge->geometry().center()));
    // The dot's position is relative to the bubble, while mouseClick expects a point relative to
    // the button, hence the mapping.
    QTest::mouseClick(b.main_button, Qt::LeftButton, Qt::NoModifier,
                      b.main_button->mapFrom(&b, b.new_result_badge->geometry().center()));
    EXPECT_TRUE(b.menu_visible);
    b.clear_new_result();
    EXPECT_FALSE(b.has_new_result());
}

TEST(DockBubble, SmallMovementIsAClickAndLargerOneADrag) {
    DockBubble b;
    b.dock_to_right();
    b.show();
    const QPoint start = b.pos();
    int expands = 0;
    QObject::connect(&b, &DockBubble::expand_requested, [&] { ++expands; });

    // Six pixels on both axes still count as a click, while seven on one axis are a drag. The
    // limit therefore applies to each axis: as a straight distance, this movement would be about
    // 8.5 and already exceed the 7 of the next one.
    press_move_release(b.main_button, {6, -6});
    EXPECT_TRUE(b.menu_visible);
    EXPECT_FALSE(b.capture_button->isHidden());
    EXPECT_EQ(b.pos(), start);
    EXPECT_FALSE(b.user_positioned());

    press_move_release(b.main_button, {7, 0});
    // The menu was open before the drag, so a click fired on release would have closed it.
    EXPECT_TRUE(b.menu_visible);  // no click after a drag
    EXPECT_EQ(b.pos(), start + QPoint(7, 0));
    EXPECT_TRUE(b.user_positioned());
    EXPECT_FALSE(b.main_button->isDown());
    EXPECT_EQ(expands, 0);

    // A dragged bubble keeps its place.
    b.dock_to_right();
    EXPECT_EQ(b.pos(), start + QPoint(7, 0));

    QTest::mouseClick(b.main_button, Qt::LeftButton);
    EXPECT_FALSE(b.menu_visible);
    // Opening the menu sent no request. The signal comes with the click that closes it again.
    EXPECT_EQ(expands, 1);
}

TEST(DockBubble, DocksAtTheRightOfThePrimaryArea) {
    DockBubble b;
    b.dock_to_right();
    const QRect a = QGuiApplication::primaryScreen()->availableGeometry();
    // For an area of 1920 by 1040 at the origin, right() is 1919 and bottom() is 1039, which gives
    // x = 1717 and y = 519 - 60 = 459. On a very low area the middle would come too close to the
    // top, so y never goes below top + 80.
    EXPECT_EQ(b.pos(), QPoint(a.right() - 202, std::max(a.top() + 80, (a.top() + a.bottom()) / 2 - 60)));
}

TEST(DockBubble, FadesWhenIdleAndWakesUnderThePointer) {
    DockBubble b;
    b.dock_to_right();
    QCursor::setPos(b.geometry().topLeft() - QPoint(100, 100));  // keep the pointer off the bubble
    b.show();
    EXPECT_TRUE(b.idle_timer.isActive());
    EXPECT_EQ(b.idle_timer.interval(), DockBubble::IDLE_DELAY_MS);
    EXPECT_DOUBLE_EQ(b.windowOpacity(), 1.0);
    // The wait has to cover both the idle delay and the fade after it. The tolerance allows for an
    // opacity that does not land exactly on the target.
    ASSERT_TRUE(qt_wait_until([&] { return std::abs(b.windowOpacity() - DockBubble::IDLE_OPACITY) < 0.01; },
                              std::chrono::seconds(20)));

    enter(&b);
    EXPECT_FALSE(b.idle_timer.isActive());
    EXPECT_FALSE(b.close_button->isHidden());
    ASSERT_TRUE(qt_wait_until([&] { return b.windowOpacity() > 0.99; }));

    leave(&b);
    EXPECT_TRUE(b.idle_timer.isActive());
    EXPECT_TRUE(b.close_button->isHidden());

    // With the menu open, leaving starts no countdown.
    enter(&b);
    // Opened while the pointer is inside, with the timer already stopped, so the leave below is
    // the only thing that could start it.
    b.open_menu();
    EXPECT_FALSE(b.idle_timer.isActive());
    leave(&b);
    EXPECT_FALSE(b.idle_timer.isActive());
}

TEST(DockBubble, CloseButtonHidesTheBubble) {
    DockBubble b;
    b.show();
    // The close button stays hidden until the pointer is over the bubble, so the enter has to come
    // before the click.
    enter(&b);
    QTest::mouseClick(b.close_button, Qt::LeftButton);
    EXPECT_FALSE(b.isVisible());
    EXPECT_FALSE(b.idle_timer.isActive());
}

}  // namespace
}  // namespace tolvaro::overlay
