// One 1920 x 1080 screen that Qt scales by 2 (QT_SCALE_FACTOR from CTest):
// Qt's desktop is 960 x 540 logical pixels, the grabber's is the screen's.
#include "region_selector_x11.hpp"

#include <QPushButton>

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

}  // namespace
}  // namespace tolvaro::overlay
