// One 1920 x 1080 screen that Qt scales by 2 (QT_SCALE_FACTOR from CTest):
// Qt's desktop is 960 x 540 logical pixels, the grabber's is the screen's.
#include "region_selector_x11.hpp"

#include <QPushButton>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvaro::overlay {
namespace {

using testing::device_region;
using testing::XcbDesktop;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new XcbDesktop({.screen = {.width = 1920, .height = 1080}}));

// Records what the selector emitted.
struct Emitted {
    explicit Emitted(RegionSelectorWindow& w) {
        QObject::connect(&w, &RegionSelectorWindow::region_selected,
                         [this](const CaptureRegion& r) { regions.push_back(r); });
        QObject::connect(&w, &RegionSelectorWindow::selection_finished, [this](bool ok) { finished.push_back(ok); });
    }
    std::vector<CaptureRegion> regions;
    std::vector<bool> finished;
};

TEST(RegionSelectorScaled, RegionMarkedWithTheMouseIsReportedAndGrabbedInScreenPixels) {
    struct Case {
        const char* name;
        CaptureRegion pattern;  // where the pattern is shown, in screen pixels
        bool by_key;            // Return; otherwise the confirm button
    };
    // Odd coordinates fall between two logical pixels.
    const Case cases[] = {
        {"return key", device_region(301, 407, 400, 90), true},
        {"confirm button, lower right", device_region(1411, 873, 351, 121), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat pattern = testing::test_pattern(c.pattern.width, c.pattern.height);
        testing::ImageWindow shown(XcbDesktop::session(), pattern, c.pattern.left, c.pattern.top);
        ASSERT_TRUE(shown.ok());

        RegionSelectorWindow w;
        Emitted emitted(w);
        ASSERT_TRUE(testing::show_selector(w));
        ASSERT_EQ(w.screen_scale().ratio, 2.0);
        EXPECT_EQ(w.geometry(), QRect(0, 0, 960, 540));

        const QPoint first(c.pattern.left, c.pattern.top);
        const QPoint last(c.pattern.left + c.pattern.width - 1, c.pattern.top + c.pattern.height - 1);
        ASSERT_TRUE(testing::mark_with_pointer(w, first, last));
        if (c.by_key) {
            ASSERT_EQ(XcbDesktop::session().xdotool({"key", "Return"}), 0);
        } else {
            const QPoint button = testing::device_centre(w.confirm_btn, w.screen_scale());
            ASSERT_EQ(XcbDesktop::session().xdotool(
                          {"mousemove", std::to_string(button.x()), std::to_string(button.y()), "click", "1"}),
                      0);
        }
        ASSERT_TRUE(testing::qt_wait_until([&] { return !emitted.finished.empty(); }, testing::X_TIMEOUT));
        EXPECT_EQ(emitted.finished, std::vector<bool>{true});
        ASSERT_EQ(emitted.regions.size(), 1u);
        const CaptureRegion region = emitted.regions[0];
        EXPECT_TRUE(testing::same_edges(region, c.pattern, 2));
        EXPECT_TRUE(testing::grab_holds_pattern(region, pattern, first, 2));
    }
}

TEST(RegionSelectorScaled, SavedRegionIsShownWhereItIsGrabbedAndConfirmedUnchanged) {
    const CaptureRegion saved = device_region(301, 407, 401, 91);
    RegionSelectorWindow w(saved);
    Emitted emitted(w);
    ASSERT_TRUE(w.selected_rect);
    EXPECT_NEAR(w.selected_rect->left(), 150.5, 0.5);
    EXPECT_NEAR(w.selected_rect->width(), 200.5, 0.5);
    EXPECT_EQ(w.badge_text(), " 401 x 91 px  (X: 301, Y: 407) ");
    ASSERT_TRUE(testing::show_selector(w));

    // The pen is 2 logical pixels wide, centred on the edge.
    EXPECT_TRUE(testing::border_drawn_at(saved, 3));

    const QPoint button = testing::device_centre(w.confirm_btn, w.screen_scale());
    ASSERT_EQ(XcbDesktop::session().xdotool(
                  {"mousemove", std::to_string(button.x()), std::to_string(button.y()), "click", "1"}),
              0);
    ASSERT_TRUE(testing::qt_wait_until([&] { return !emitted.finished.empty(); }, testing::X_TIMEOUT));
    ASSERT_EQ(emitted.regions.size(), 1u);
    EXPECT_EQ(emitted.regions[0], saved);
}

// Without a compositor a translucent window shows black: the selector draws
// the desktop as it was when it opened, dimmed, the selection left clear.
TEST(RegionSelectorScaled, DesktopStillShowsDimmedUnderTheVeilAndClearInTheSelection) {
    const CaptureRegion shown_at = device_region(200, 300, 640, 200);
    const cv::Mat pattern = testing::test_pattern(shown_at.width, shown_at.height);
    testing::ImageWindow shown(XcbDesktop::session(), pattern, shown_at.left, shown_at.top);
    ASSERT_TRUE(shown.ok());
    // Past the first map: the still is taken when the selector is made.
    capture::ScreenCapture probe(shown_at);
    ASSERT_TRUE(testing::qt_wait_until([&] {
        const cv::Mat grab = probe.capture();
        return !grab.empty() && cv::norm(grab, pattern, cv::NORM_INF) == 0;
    }, testing::X_TIMEOUT));

    const CaptureRegion saved = device_region(500, 340, 240, 120);
    RegionSelectorWindow w(saved);
    ASSERT_TRUE(testing::show_selector(w));

    // Away from the border, its handles and the badge: inside the selection,
    // and a block of the pattern left of it under the veil.
    const cv::Rect inside(saved.left + 12 - shown_at.left, saved.top + 12 - shown_at.top, saved.width - 24,
                          saved.height - 24);
    const cv::Rect veiled(12, 12, saved.left - shown_at.left - 24, shown_at.height - 24);
    cv::Mat dimmed;
    pattern.convertTo(dimmed, CV_8UC3, (255.0 - 130.0) / 255.0);
    cv::Mat grab;
    double inside_diff = 0, veiled_diff = 0;
    const bool drawn = testing::qt_wait_until([&] {
        grab = probe.capture();
        if (grab.empty()) return false;
        // Mean per channel: the veil's blending rounds by a unit here and there.
        inside_diff = cv::norm(grab(inside), pattern(inside), cv::NORM_L1) / (inside.area() * 3.0);
        veiled_diff = cv::norm(grab(veiled), dimmed(veiled), cv::NORM_L1) / (veiled.area() * 3.0);
        return inside_diff < 1.0 && veiled_diff < 2.0;
    }, testing::X_TIMEOUT);
    std::filesystem::create_directories(TOLVARO_TEST_ARTEFACT_DIR);
    XcbDesktop::session().screenshot(std::string(TOLVARO_TEST_ARTEFACT_DIR) + "/region-selector-still.png");
    EXPECT_TRUE(drawn) << "mean difference inside the selection " << inside_diff << ", under the veil "
                       << veiled_diff;
    w.cancel_selection();
}

}  // namespace
}  // namespace tolvaro::overlay
