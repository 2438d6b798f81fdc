/*
 * Sets up and clears away the surroundings for tests that run the real controller: a temporary
 * working folder, a private X display and environment variables that point at loopback servers.
 * The variables are set before a test body runs, so whatever start_engine builds can see them. A
 * test stores the result of start_engine in app, which wait_for_history dereferences.
 */
#include "engine_fixture.hpp"

#include "overlay/ui_test_helpers.hpp"
#include "strip_renderer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolvaro::testing {

StubResponse echo_translation(const StubRequest& r) {
    return StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")));
}

void EngineTest::SetUp() {
    work_dir = make_temp_dir("tolvaro-engine");
    char cwd[4096];
    previous_dir = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    ASSERT_EQ(::chdir(work_dir.c_str()), 0);
    x = std::make_unique<XSession>();
    ASSERT_TRUE(x->ok()) << "Xvfb did not start";
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work_dir + "/data").c_str(), 1);
    ::setenv("TOLVARO_TRANSLATE_URL", google.base_url().c_str(), 1);
    ::setenv("TOLVARO_DETECT_URL", detect.base_url().c_str(), 1);
    ::setenv("TOLVARO_DICTIONARY_URL", dictionary.base_url().c_str(), 1);
    ::setenv("TOLVARO_LOCAL_SERVER_URL", local_server.base_url().c_str(), 1);
    ::setenv("TOLVARO_TESSDATA_URL", tessdata.base_url().c_str(), 1);
    ::setenv("SUPABASE_URL", "http://127.0.0.1:9", 1);
    ::setenv("SUPABASE_ANON_KEY", "anon-key", 1);
    logs = std::make_unique<LogCapture>();
}

void EngineTest::TearDown() {
    // Order matters: the controller goes before the parts it was built from, deferred Qt deletions
    // run while the display still exists, and the strip window goes before the X session it was
    // opened on.
    app.reset();
    parts = {};
    flush_deferred_deletes();
    logs.reset();
    strip.reset();
    x.reset();
    if (!previous_dir.empty()) [[maybe_unused]] int ignored = ::chdir(previous_dir.c_str());
}

std::string EngineTest::config_path() const { return work_dir + "/data/Tolvaro/config.json"; }

void EngineTest::write_config(const nlohmann::ordered_json& settings) {
    std::filesystem::create_directories(work_dir + "/data/Tolvaro");
    std::ofstream(config_path()) << settings.dump(2);
}

nlohmann::json EngineTest::read_config() const {
    // The false turns exceptions off: text that is not valid JSON gives a discarded value, so a
    // test can poll the file.
    return nlohmann::json::parse(read_file(config_path()), nullptr, false);
}

nlohmann::ordered_json EngineTest::strip_region() {
    return {{"left", STRIP_X}, {"top", STRIP_Y}, {"width", STRIP_W}, {"height", STRIP_H}};
}

void EngineTest::show_subtitle(const std::string& text) {
    bench::StripStyle style;
    style.background = bench::StripBackground::plain;
    cv::Mat image = bench::render_strip({text}, style);
    // A later call swaps the picture in the window already open, so the strip keeps its place.
    if (strip) strip->replace(image);
    else strip = std::make_unique<ImageWindow>(*x, image, STRIP_X, STRIP_Y);
}

std::unique_ptr<engine::TolvaroApp> EngineTest::start_engine() {
    parts = engine::make_default_parts();
    return std::make_unique<engine::TolvaroApp>(parts);
}

bool EngineTest::wait_for_history(std::size_t count, int timeout_ms) {
    return qt_wait_until([&] { return app->overlay()->history().size() >= count; },
                         std::chrono::milliseconds(timeout_ms));
}

}  // namespace tolvaro::testing
