/*
 * Tests the region selector in two layers: the conversions between Qt's logical rectangles and
 * screen pixels, and the window in which a rectangle is drawn, moved, resized and confirmed. The
 * conversion tests are tables of numbers and need no window. The window tests hand in a fixed
 * desktop rectangle, send synthetic mouse and key events, and read the public state (mode, active
 * handle, selected rectangle) between them. Results leave the window as signals, which Outcome
 * records in order. The selected rectangle is relative to the window, while reported regions are
 * global, so the two differ once the desktop starts left of zero.
 */
#include "overlay/region_selector_window.hpp"

#include "ui_test_helpers.hpp"

#include <QApplication>
#include <QFrame>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvaro::overlay {
namespace {

using Handle = RegionSelectorWindow::Handle;
using Mode = RegionSelectorWindow::Mode;

// Passed in place of the real screens, so coordinates do not depend on the display the tests run
// on.
const QRect SINGLE_DESKTOP(0, 0, 1920, 1080);
// A monitor left of the primary one.
const QRect LEFT_EXTENDED_DESKTOP(-1920, 0, 3840, 1080);

CaptureRegion region(int left, int top, int width, int height) {
    CaptureRegion r;
    r.left = left;
    r.top = top;
    r.width = width;
    r.height = height;
    return r;
}

// Records what the selector emitted, in order.
struct Outcome {
    // The slots capture this, so the object has to stay at its address for as long as the selector
    // can emit; do not copy it or return it by value.
    explicit Outcome(RegionSelectorWindow& w) {
        QObject::connect(&w, &RegionSelectorWindow::region_selected, [this](const CaptureRegion& r) {
            regions.push_back(r);
            events.push_back("region");
        });
        // Goes into the same list as the region event, since the order of the two signals is part
        // of what is checked.
        QObject::connect(&w, &RegionSelectorWindow::selection_finished,
                         [this](bool ok) { events.push_back(ok ? "finished:true" : "finished:false"); });
    }
    std::vector<CaptureRegion> regions;
    std::vector<std::string> events;
};

// Press, one move and release, with the release at the point of the last move. The whole distance
// is covered in a single step.
void drag(QWidget* w, QPoint from, QPoint to) {
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(w, to);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, to);
}

TEST(ScreenScaleConversion, LogicalRectanglesBecomeScreenPixelsAndBack) {
    struct Case {
        const char* name;
        ScreenScale screen;
        QRect logical;
        CaptureRegion device;
    };
    // Offsets are scaled from the screen's own origin, not from zero. For the monitor at x 1920
    // with ratio 2, logical 2000 becomes 1920 + 80 * 2 = 2080. For the one at -1920 with ratio
    // 1.5, logical -1900 becomes -1920 + 20 * 1.5 = -1890.
    const Case cases[] = {
        {"ratio 1", {QRect(0, 0, 1920, 1080), 1.0}, QRect(100, 200, 640, 120), region(100, 200, 640, 120)},
        {"ratio 2", {QRect(0, 0, 960, 540), 2.0}, QRect(50, 100, 320, 60), region(100, 200, 640, 120)},
        // 101 * 1.5 = 151.5 and 302 * 1.5 = 453: edges round, the width follows.
        {"ratio 1.5", {QRect(0, 0, 1280, 720), 1.5}, QRect(101, 11, 201, 21), region(152, 17, 301, 31)},
        // A second monitor at device x 1920 keeps that origin in Qt's desktop.
        {"ratio 2 right of the primary", {QRect(1920, 0, 960, 540), 2.0}, QRect(2000, 100, 100, 50),
         region(2080, 200, 200, 100)},
        {"ratio 1.5 left of and above the primary", {QRect(-1920, -300, 1280, 720), 1.5}, QRect(-1900, -290, 100, 40),
         region(-1890, -285, 150, 60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_device_region(c.logical, c.screen), c.device);
        // The way back must give the same logical rectangle, so a saved region reappears where it
        // was drawn, even at a ratio of 1.5.
        EXPECT_EQ(to_logical_rect(c.device, c.screen), c.logical);
    }
}

TEST(ScreenScaleConversion, FractionalRatiosKeepNeighboursAdjacentAndTinyRegionsVisible) {
    const ScreenScale screen{QRect(0, 0, 1280, 720), 1.5};
    // Edges are rounded, not widths. The edges 0, 1, 2 and 3 land on 0, 2, 3 and 5, so the widths
    // alternate between 2 and 1 and neighbours neither overlap nor leave a gap.
    for (int x = 0; x < 12; ++x) {
        const CaptureRegion a = to_device_region(QRect(x, 0, 1, 1), screen);
        const CaptureRegion b = to_device_region(QRect(x + 1, 0, 1, 1), screen);
        EXPECT_EQ(a.left + a.width, b.left) << x;
    }
    // One screen pixel between two logical ones still gives a selection.
    const ScreenScale doubled{QRect(0, 0, 960, 540), 2.0};
    // At ratio 2 this pixel covers only half a logical one, yet the result must not come out
    // empty.
    EXPECT_EQ(to_logical_rect(region(101, 101, 1, 1), doubled).size(), QSize(1, 1));
}

TEST(ScreenScaleConversion, WindowCoversEveryScreensPixelsAtTheRatioItIsDrawnAt) {
    struct Case {
        const char* name;
        std::vector<ScreenScale> screens;  // primary first
        QRect cover;
    };
    // The cover is the union of all screens in screen pixels, divided by the ratio the window is
    // drawn at. For two screens at ratio 2 the union is 3840 x 1080, which gives 1920 x 540. In
    // the last entry 911 * 1.5 = 1366.5 pixels do not divide evenly, and the width goes up to 912
    // so that no column stays uncovered.
    const Case cases[] = {
        {"two at ratio 1", {{QRect(0, 0, 1920, 1080), 1.0}, {QRect(1920, 0, 1920, 1080), 1.0}},
         QRect(0, 0, 3840, 1080)},
        // Qt's own virtual geometry is 2880 x 540 here, 5760 screen pixels at ratio 2.
        {"two at ratio 2", {{QRect(0, 0, 960, 540), 2.0}, {QRect(1920, 0, 960, 540), 2.0}}, QRect(0, 0, 1920, 540)},
        // ... and 2880 wide here, drawn at the primary's ratio 1.
        {"right one at ratio 2", {{QRect(0, 0, 1920, 1080), 1.0}, {QRect(1920, 0, 960, 540), 2.0}},
         QRect(0, 0, 3840, 1080)},
        // At the laptop's ratio the cover's centre lies on the other monitor,
        // so Qt would draw it at that one's ratio.
        {"laptop at 1.5 with a larger monitor on its left",
         {{QRect(0, 0, 1280, 720), 1.5}, {QRect(-2560, 0, 2560, 1440), 1.0}}, QRect(-2560, 0, 4480, 1440)},
        {"one at ratio 1.5, size rounded outward", {{QRect(0, 0, 911, 512), 1.5}}, QRect(0, 0, 912, 512)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop_cover(c.screens), c.cover);
    }
    // With no screens there is nothing to cover, and the result is a null rectangle.
    EXPECT_EQ(desktop_cover({}), QRect());
}

TEST(RegionSelector, PreselectsAndReportsInGlobalCoordinates) {
    struct Case {
        QRect desktop;
        QPoint local;
    };
    // The second desktop starts at -1920, so global x 100 lies at 2020 inside the window. Badge
    // and signal must still say 100.
    for (const Case& c : {Case{SINGLE_DESKTOP, {100, 200}}, Case{LEFT_EXTENDED_DESKTOP, {100 + 1920, 200}}}) {
        // Runs once without showing the window, because the preselection has to be ready before
        // the first show and must not shift because of it.
        for (bool shown : {false, true}) {
            SCOPED_TRACE(c.desktop.x());
            SCOPED_TRACE(shown);
            RegionSelectorWindow w(region(100, 200, 640, 120), c.desktop);
            if (shown) w.show();
            EXPECT_EQ(w.geometry(), c.desktop);
            ASSERT_TRUE(w.selected_rect);
            EXPECT_EQ(*w.selected_rect, QRect(c.local, QSize(640, 120)));
            EXPECT_EQ(w.badge_text(), " 640 x 120 px  (X: 100, Y: 200) ");

            Outcome out(w);
            w.confirm_selection();
            // The region comes before the final signal, so a listener that acts on the end of the
            // selection already has the result.
            EXPECT_EQ(out.events, (std::vector<std::string>{"region", "finished:true"}));
            ASSERT_EQ(out.regions.size(), 1u);
            EXPECT_EQ(out.regions[0], region(100, 200, 640, 120));
            EXPECT_FALSE(w.isVisible());
        }
    }
}

TEST(RegionSelector, EmptyOrMissingSidesAreNotPreselected) {
    // One side of zero is enough to drop the preselection; a valid other side does not save it.
    for (const CaptureRegion& r : {region(10, 10, 0, 50), region(10, 10, 50, 0), region(0, 0, 0, 0)}) {
        RegionSelectorWindow w(r, SINGLE_DESKTOP);
        EXPECT_FALSE(w.selected_rect);
    }
    RegionSelectorWindow none(std::nullopt, SINGLE_DESKTOP);
    EXPECT_FALSE(none.selected_rect);
    EXPECT_EQ(none.cursor().shape(), Qt::CrossCursor);
}

TEST(RegionSelector, ConfirmationNeedsMoreThanTwentyPixelsEachWay) {
    struct Case {
        QPoint from, to;
        bool accepted;
    };
    // Both corners belong to the rectangle, so a drag from 10 to 30 is 21 pixels wide and just
    // passes. A drag from 10 to 29 is 20 wide and fails however tall it is.
    const Case cases[] = {
        {{10, 10}, {30, 30}, true},     // 21 x 21
        {{10, 10}, {29, 309}, false},   // 20 x 300
        {{400, 50}, {10, 10}, true},    // drawn up and left: normalised
        {{10, 10}, {10, 10}, false},    // a click: 1 x 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.from.x(), c.from.y(), c.to.x(), c.to.y()}));
        RegionSelectorWindow w(std::nullopt, SINGLE_DESKTOP);
        Outcome out(w);
        drag(&w, c.from, c.to);
        EXPECT_EQ(w.mode, Mode::none);
        ASSERT_TRUE(w.selected_rect);
        EXPECT_EQ(*w.selected_rect, QRect(c.from, c.to).normalized());
        QTest::keyClick(&w, Qt::Key_Return);
        EXPECT_EQ(out.regions.size(), c.accepted ? 1u : 0u);
        // A selection that is too small still ends the session, with false and without a region.
        EXPECT_EQ(out.events.back(), c.accepted ? "finished:true" : "finished:false");
    }
}

TEST(RegionSelector, ClickOutsideReplacesTheSelectionWithOnePixel) {
    RegionSelectorWindow w(region(100, 100, 200, 100), SINGLE_DESKTOP);
    Outcome out(w);
    QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, QPoint(600, 600));
    EXPECT_EQ(*w.selected_rect, QRect(600, 600, 1, 1));
    // The keypad's Enter carries a modifier and must confirm like Return. The selection is one
    // pixel by now, so the confirmation reports false.
    QTest::keyClick(&w, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(out.events, std::vector<std::string>{"finished:false"});
}

TEST(RegionSelector, StateMachineFollowsTheHitTest) {
    RegionSelectorWindow w(region(100, 100, 200, 100), SINGLE_DESKTOP);
    // Right button: nothing changes.
    QTest::mousePress(&w, Qt::RightButton, Qt::NoModifier, QPoint(600, 600));
    EXPECT_EQ(w.mode, Mode::none);
    EXPECT_EQ(*w.selected_rect, QRect(100, 100, 200, 100));
    QTest::mouseRelease(&w, Qt::RightButton, Qt::NoModifier, QPoint(600, 600));

    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(150, 150));
    EXPECT_EQ(w.mode, Mode::moving);
    QTest::mouseMove(&w, QPoint(-50, 170));
    // The pointer went from (150, 150) to (-50, 170), a step of -200 and 20, and the rectangle
    // follows by the same amount with its size unchanged.
    EXPECT_EQ(*w.selected_rect, QRect(-100, 120, 200, 100));  // not kept inside the desktop
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(-50, 170));
    EXPECT_EQ(w.mode, Mode::none);

    // Pressed on the corner's new position, which shows that the handles moved along with the
    // rectangle.
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(-100, 120));
    EXPECT_EQ(w.mode, Mode::resizing);
    EXPECT_EQ(w.active_handle, Handle::top_left);
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(-100, 120));
    EXPECT_FALSE(w.active_handle);
}

TEST(RegionSelector, HandlesAreHitInOrderWithTheirCursors) {
    RegionSelectorWindow w(region(100, 100, 201, 101), SINGLE_DESKTOP);  // right 300, bottom 200, centre (200, 150)
    struct Case {
        QPoint pos;
        std::optional<Handle> handle;
        Qt::CursorShape cursor;
    };
    // Each handle is a 10 x 10 square reaching from its anchor - 5 to its anchor + 4. Around (100,
    // 100) that is 95 to 104, so 105 already counts as the inside and 94 as the outside. The odd
    // size of the selection puts the side handles on whole pixels.
    const Case cases[] = {
        {{100, 100}, Handle::top_left, Qt::SizeFDiagCursor},
        {{95, 95}, Handle::top_left, Qt::SizeFDiagCursor},   // anchor - 5
        {{104, 104}, Handle::top_left, Qt::SizeFDiagCursor}, // anchor + 4
        {{200, 100}, Handle::top, Qt::SizeVerCursor},
        {{300, 100}, Handle::top_right, Qt::SizeBDiagCursor},
        {{300, 150}, Handle::right, Qt::SizeHorCursor},
        {{300, 200}, Handle::bottom_right, Qt::SizeFDiagCursor},
        {{200, 200}, Handle::bottom, Qt::SizeVerCursor},
        {{100, 200}, Handle::bottom_left, Qt::SizeBDiagCursor},
        {{100, 150}, Handle::left, Qt::SizeHorCursor},
        {{105, 105}, std::nullopt, Qt::SizeAllCursor},       // just past the square: inside
        {{94, 94}, std::nullopt, Qt::CrossCursor},           // just outside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.pos.x(), c.pos.y()}));
        EXPECT_EQ(w.hit_test(c.pos).handle, c.handle);
        testing::hover(&w, c.pos);
        EXPECT_EQ(w.cursor().shape(), c.cursor);
    }

    // On a 1 x 1 selection every handle overlaps: the first in order wins.
    RegionSelectorWindow dot(std::nullopt, SINGLE_DESKTOP);
    // The first click leaves a 1 x 1 selection; the press that follows lands on it and has to
    // resize, not move or start over.
    QTest::mouseClick(&dot, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    QTest::mousePress(&dot, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
    EXPECT_EQ(dot.mode, Mode::resizing);
    EXPECT_EQ(dot.active_handle, Handle::top_left);
}

TEST(RegionSelector, ResizedEdgesStopTwentyPixelsShort) {
    RegionSelectorWindow w(region(100, 100, 100, 100), SINGLE_DESKTOP);  // left 100, right 199
    const QPoint left_handle(100, w.selected_rect->center().y());
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, left_handle);
    ASSERT_EQ(w.active_handle, Handle::left);
    // The edge would go to 195 but stops at 199 - 20 = 179. That leaves 21 pixels, the smallest
    // width a confirmation accepts.
    QTest::mouseMove(&w, left_handle + QPoint(95, 0));
    EXPECT_EQ(*w.selected_rect, QRect(179, 100, 21, 100));
    // Far past the opposite edge the rectangle must neither flip nor push that edge along.
    QTest::mouseMove(&w, left_handle + QPoint(400, 0));
    EXPECT_EQ(*w.selected_rect, QRect(179, 100, 21, 100));
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, left_handle + QPoint(400, 0));

    // A tiny rectangle grows to 21 on the dragged sides at the first move.
    RegionSelectorWindow tiny(region(500, 500, 3, 3), SINGLE_DESKTOP);
    QTest::mousePress(&tiny, Qt::LeftButton, Qt::NoModifier, QPoint(502, 502));
    ASSERT_EQ(tiny.active_handle, Handle::top_left);
    QTest::mouseMove(&tiny, QPoint(503, 503));
    // The corner opposite the handle stays at 502, so left and top go to 502 - 20 = 482, although
    // the pointer moved the other way.
    EXPECT_EQ(*tiny.selected_rect, QRect(482, 482, 21, 21));
}

TEST(RegionSelector, ArrowKeysNudgeTheSelection) {
    RegionSelectorWindow w(region(100, 100, 50, 50), SINGLE_DESKTOP);
    QTest::keyClick(&w, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(w.selected_rect->topLeft(), QPoint(110, 100));
    QTest::keyClick(&w, Qt::Key_Right);
    QTest::keyClick(&w, Qt::Key_Up);
    QTest::keyClick(&w, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(&w, Qt::Key_Left);
    // Plain arrows move by 1 and Shift makes it 10. Horizontally that is 100 + 10 + 1 - 1 = 110,
    // and vertically 100 - 1 + 10 = 109.
    EXPECT_EQ(*w.selected_rect, QRect(110, 109, 50, 50));

    RegionSelectorWindow empty(std::nullopt, SINGLE_DESKTOP);
    QTest::keyClick(&empty, Qt::Key_Right);
    EXPECT_FALSE(empty.selected_rect);
}

TEST(RegionSelector, BadgeNeverStartsAboveSixty) {
    struct Case {
        int top, badge_y;
    };
    // The badge sits 30 pixels above the selection, with 60 as the lower limit for y. A top of 89
    // would give 59 and is held at 60, 90 meets the limit exactly, and 91 gives 61.
    for (const Case& c : {Case{89, 60}, Case{90, 60}, Case{91, 61}, Case{400, 370}, Case{-20, 60}}) {
        RegionSelectorWindow w(region(30, c.top, 100, 100), SINGLE_DESKTOP);
        EXPECT_EQ(w.badge_rect(), QRect(30, c.badge_y, 250, 24)) << c.top;
    }
}

TEST(RegionSelector, PanelIsCentredOverTheWholeDesktop) {
    RegionSelectorWindow wide(std::nullopt, LEFT_EXTENDED_DESKTOP);
    // The centre is that of the 3840 pixel desktop in window coordinates, not that of the primary
    // monitor.
    EXPECT_EQ(wide.panel->pos(), QPoint((3840 - wide.panel->width()) / 2, 24));
    RegionSelectorWindow narrow(std::nullopt, QRect(0, 0, 300, 300));
    // Too narrow for the panel to be centred with a margin, so x stops at 20 instead of going
    // lower or negative.
    EXPECT_EQ(narrow.panel->x(), 20);
}

TEST(RegionSelector, KeysStayWithTheWindowAndEndTheSelection) {
    RegionSelectorWindow w(region(100, 100, 50, 50), SINGLE_DESKTOP);
    Outcome out(w);
    w.show();
    w.raise();
    w.activateWindow();
    // Real keyboard focus is needed below, and a window gets it only once it is active, which
    // happens asynchronously.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_TRUE(testing::qt_wait_until([&] { return QApplication::focusWidget() == &w; }));
    EXPECT_EQ(w.confirm_btn->focusPolicy(), Qt::NoFocus);

    // The key goes to whichever widget has the focus, not straight to the window. If a button had
    // taken the focus, the arrow would not reach the selection.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    EXPECT_EQ(w.selected_rect->left(), 101);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(out.events, std::vector<std::string>{"finished:false"});
    EXPECT_FALSE(w.isVisible());
}

TEST(RegionSelector, ButtonsConfirmAndCancel) {
    RegionSelectorWindow w(region(100, 100, 50, 50), SINGLE_DESKTOP);
    Outcome out(w);
    QTest::mouseClick(w.confirm_btn, Qt::LeftButton);
    ASSERT_EQ(out.regions.size(), 1u);
    EXPECT_EQ(out.regions[0], region(100, 100, 50, 50));

    RegionSelectorWindow other(region(100, 100, 50, 50), SINGLE_DESKTOP);
    Outcome cancelled(other);
    // Cancelling drops a selection that is large enough to confirm: only the final signal is sent,
    // with false.
    QTest::mouseClick(other.cancel_btn, Qt::LeftButton);
    EXPECT_EQ(cancelled.events, std::vector<std::string>{"finished:false"});
}

}  // namespace
}  // namespace tolvaro::overlay
