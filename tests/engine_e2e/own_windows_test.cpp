// What a capture may read: the subtitle, never a window of Tolvaro's. A
// region wide enough to hold the panel where it comes up (and the start
// balloon beside the tray), pressed at once after the start.
#include "engine_desktop.hpp"

using namespace tolvaro::testing;

TEST_F(EngineDesktop, TheHotKeyReadsTheSubtitleNotThePanelOrTheBalloon) {
    show_subtitle(SENTENCE);
    // From the strip up to the panel's place: no room beside it for the panel.
    const WindowGeometry region{100, 60, 1780, 740};
    write_config({{"capture_region",
                   {{"left", region.x}, {"top", region.y}, {"width", region.width}, {"height", region.height}}},
                  {"ocr_languages", "eng"}});
    ChildProcess engine = start_engine();
    const std::string panel = wait_until_ready(engine);
    ASSERT_FALSE(panel.empty()) << log_of();
    const WindowGeometry shown = geometry(panel);
    ASSERT_TRUE(region.contains(shown.x, shown.y)) << "the panel came up outside the region: the case is void";

    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return !captured_text(log_of()).empty(); }, STEP_TIMEOUT)) << log_of();
    EXPECT_EQ(captured_text(log_of()), SENTENCE) << log_of();
    EXPECT_EQ(count_of(log_of(), "Captured text: "), 1) << log_of();
    EXPECT_TRUE(engine.running());
    EXPECT_TRUE(crash_lines().empty()) << log_of();
}
