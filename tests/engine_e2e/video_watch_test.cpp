// Watch mode over real video: mpv plays a generated video with its soft
// subtitles (the player draws them), the engine's region over the subtitle
// band, watch mode on, the player focused. Per cue: whether its cards came,
// how often, exactly or not and how long after the cue's start on mpv's own
// clock; what OCR read in the gaps; and that mpv keeps the keyboard.
#include "engine_desktop.hpp"
#include "media/subtitle_video.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace tolvaro::testing;

namespace {

constexpr int PLAYER_X = 100, PLAYER_Y = 300;
// mpv's subtitle lines, two of them with their outline, in the picture's bottom 112 pixels.
constexpr int BAND_INSET_X = 20, BAND_FROM_BOTTOM = 112, BAND_HEIGHT = 106;
constexpr auto PLAYBACK_TIMEOUT = std::chrono::seconds(static_cast<int>(VIDEO_SECONDS) + 30);
// The last cue's capture may still be on its way when the video ends.
constexpr auto AFTER_PLAYBACK = std::chrono::seconds(3);

class VideoWatch : public EngineDesktop, public ::testing::WithParamInterface<std::string> {};

}  // namespace

TEST_P(VideoWatch, EveryCueReachesTheCardsNoJunkIsShownAndThePlayerKeepsTheKeyboard) {
    const std::string videos = ensure_test_videos();
    ASSERT_FALSE(videos.empty()) << "the test videos could not be made";
    const std::vector<Cue> cues = subtitle_cues();
    ASSERT_EQ(cues.size(), 20u);

    MpvPlayer player(x->env(), videos + "/" + GetParam() + ".mkv", PLAYER_X, PLAYER_Y, work_dir);
    ASSERT_TRUE(player.ok()) << player.log();
    const std::string window = x->wait_for_window("^tolvaro-test-player$");
    ASSERT_FALSE(window.empty()) << player.log();
    const WindowGeometry g = geometry(window);
    ASSERT_EQ(g.width, MpvPlayer::WIDTH);
    const nlohmann::ordered_json band = {{"left", g.x + BAND_INSET_X},
                                         {"top", g.y + g.height - BAND_FROM_BOTTOM},
                                         {"width", g.width - 2 * BAND_INSET_X},
                                         {"height", BAND_HEIGHT}};
    write_config({{"capture_region", band}, {"ocr_languages", "eng"}, {"auto_capture", true}});
    ChildProcess engine = start_engine();
    ASSERT_FALSE(wait_until_ready(engine).empty());
    ASSERT_TRUE(focus_steadily(window)) << "focused: " << x->focused_window();

    MediaClock clock;
    std::vector<std::string> focus_seen;  // every other window that held the focus
    ASSERT_TRUE(player.set_paused(false));
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + PLAYBACK_TIMEOUT;
    while (!ended && std::chrono::steady_clock::now() < give_up && player.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        clock.sample(player);
        if (const std::string focused = x->focused_window(); focused != window) focus_seen.push_back(focused);
        const auto eof = player.command({"get_property", "eof-reached"});
        ended = eof && eof->value("data", false);
    }
    ASSERT_TRUE(ended) << "mpv did not play to the end:\n" << player.log();
    ASSERT_TRUE(clock.ready());
    std::this_thread::sleep_for(AFTER_PLAYBACK);

    auto readings = [&](const std::string& mark) {
        std::vector<Reading> out;
        for (const TimedLine& line : timed_lines(log_of(), mark)) out.push_back({clock.media_at(line.at), line.text});
        return out;
    };
    const VideoScore score = score_readings(cues, readings("Watch result shown: "));
    const std::vector<Reading> gaps = gap_readings(cues, readings("Captured text: "));
    std::printf("%s footage:\n%s  OCR readings of no cue (in gaps or of the footage): %zu\n", GetParam().c_str(),
                describe(cues, score).c_str(), gaps.size());
    for (const Reading& r : gaps) std::printf("    at %5.1f s: \"%s\"\n", r.media_s, r.text.c_str());

    std::vector<int> missed;
    for (std::size_t i = 0; i < cues.size(); ++i)
        if (score.cues[i].times_read == 0) missed.push_back(cues[i].index);
    EXPECT_THAT(missed, ::testing::IsEmpty()) << "cues never shown";
    EXPECT_THAT(score.junk, ::testing::IsEmpty()) << "shown readings that match no cue";
    EXPECT_THAT(focus_seen, ::testing::IsEmpty()) << "the player lost the focus";

    // The keys still go to the player: m mutes it.
    ASSERT_EQ(x->xdotool({"key", "m"}), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            const auto mute = player.command({"get_property", "mute"});
            return mute && mute->value("data", false);
        },
        STEP_TIMEOUT));
    EXPECT_TRUE(engine.running());
    EXPECT_THAT(crash_lines(), ::testing::IsEmpty());
}

// Calm footage, and bright shapes and outlined rings moving behind the text.
// The busy photo joins once its lines are read whole over the photo's detail
// (the engine bench's video section gives its figures): its misreadings are
// shown readings of no cue.
INSTANTIATE_TEST_SUITE_P(Footage, VideoWatch, ::testing::Values("calm", "busy"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
