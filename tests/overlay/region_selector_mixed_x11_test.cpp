// Two 1920 x 1080 monitors side by side, the right one scaled by 2
// (QT_SCREEN_SCALE_FACTORS): Qt's logical desktop is 2880 pixels wide, its
// right screen keeps its origin at x 1920, and one window is drawn at one ratio.
#include "region_selector_x11.hpp"

namespace tolvaro::overlay {
namespace {

using testing::device_region;
using testing::XcbDesktop;

[[maybe_unused]] ::testing::Environment* const desktop = ::testing::AddGlobalTestEnvironment(new XcbDesktop({
    .screen = {.width = 3840, .height = 1080},
    // The left monitor takes over the output's own, so Qt sees two screens.
    .monitors = {{"left", "1920/508x1080/286+0+0", "screen"}, {"right", "1920/508x1080/286+1920+0", "none"}},
    .screen_factors = "left=1;right=2",
}));

TEST(RegionSelectorMixedScales, CoversBothMonitorsAndReportsScreenPixels) {
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    struct Case {
        const char* name;
        CaptureRegion pattern;
    };
    const Case cases[] = {
        {"left monitor", device_region(201, 301, 300, 80)},
        {"across the seam", device_region(1801, 501, 301, 60)},
        // Past Qt's logical desktop, which ends at 2880.
        {"far side of the right monitor", device_region(3001, 901, 401, 91)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat pattern = testing::test_pattern(c.pattern.width, c.pattern.height);
        testing::ImageWindow shown(XcbDesktop::session(), pattern, c.pattern.left, c.pattern.top);
        ASSERT_TRUE(shown.ok());

        RegionSelectorWindow w;
        std::vector<CaptureRegion> regions;
        QObject::connect(&w, &RegionSelectorWindow::region_selected,
                         [&](const CaptureRegion& r) { regions.push_back(r); });
        ASSERT_TRUE(testing::show_selector(w));

        const QPoint first(c.pattern.left, c.pattern.top);
        const QPoint last(c.pattern.left + c.pattern.width - 1, c.pattern.top + c.pattern.height - 1);
        ASSERT_TRUE(testing::mark_with_pointer(w, first, last));
        ASSERT_EQ(XcbDesktop::session().xdotool({"key", "Return"}), 0);
        ASSERT_TRUE(testing::qt_wait_until([&] { return !regions.empty(); }, testing::X_TIMEOUT));
        EXPECT_TRUE(testing::same_edges(regions[0], c.pattern, 2));
        EXPECT_TRUE(testing::grab_holds_pattern(regions[0], pattern, first, 2));
    }
}

TEST(RegionSelectorMixedScales, SavedRegionOnTheScaledMonitorIsShownWhereItIsGrabbed) {
    const CaptureRegion saved = device_region(3001, 701, 401, 91);
    RegionSelectorWindow w(saved);
    std::vector<CaptureRegion> regions;
    QObject::connect(&w, &RegionSelectorWindow::region_selected, [&](const CaptureRegion& r) { regions.push_back(r); });
    ASSERT_TRUE(testing::show_selector(w));
    EXPECT_TRUE(testing::border_drawn_at(saved, 3));

    ASSERT_EQ(XcbDesktop::session().xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(testing::qt_wait_until([&] { return !regions.empty(); }, testing::X_TIMEOUT));
    EXPECT_EQ(regions[0], saved);
}

}  // namespace
}  // namespace tolvaro::overlay
