#pragma once

// The controller in this process on the offscreen platform, with a private
// Xvfb to grab from, a working folder of its own (also holding the user-data
// folder, where config.json lives) and stand-ins on loopback for every
// outside service.
#include "roles/engine/tolvaro_app.hpp"

#include "overlay/overlay_window.hpp"
#include "support/log_capture.hpp"
#include "support/panel_probe.hpp"
#include "support/service_standins.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QLabel>
#include <QString>

#include <memory>
#include <string>

namespace tolvaro::testing {

// Translates "x" as "tr:x".
StubResponse echo_translation(const StubRequest& r);

class EngineTest : public ::testing::Test {
protected:
    static constexpr int STRIP_X = 100, STRIP_Y = 700, STRIP_W = 640, STRIP_H = 90;

    void SetUp() override;
    void TearDown() override;

    // config.json in the user-data folder, before the controller reads it.
    std::string config_path() const;
    void write_config(const nlohmann::ordered_json& settings);
    nlohmann::json read_config() const;
    // The subtitle region over the strip window, as stored in the settings.
    static nlohmann::ordered_json strip_region();

    // A subtitle strip with `text` at the strip's place on the private screen.
    void show_subtitle(const std::string& text);

    // The real parts (kept in `parts`, so a test reaches the settings and the
    // region) and the controller over them.
    std::unique_ptr<engine::TolvaroApp> start_engine();

    // Pumps the event loop until the capture history holds `count` entries.
    bool wait_for_history(std::size_t count, int timeout_ms = 30000);
    QString status() const { return probe(*app->overlay()).status_label->text(); }

    std::string work_dir;
    std::string previous_dir;
    std::unique_ptr<XSession> x;
    std::unique_ptr<ImageWindow> strip;
    StubHttpServer google{echo_translation};
    StubHttpServer detect{[](const StubRequest& r) { return StubResponse::json(200, google_reply("x", r.param("q"), "de")); }};
    StubHttpServer dictionary{[](const StubRequest&) { return StubResponse::json(404, "{}"); }};
    StubHttpServer local_server{
        [](const StubRequest&) { return StubResponse::json(200, R"({"access_token":null,"user_id":null})"); }};
    StubHttpServer tessdata{[](const StubRequest&) { return StubResponse::json(404, "Not Found"); }};
    std::unique_ptr<LogCapture> logs;
    engine::EngineParts parts;
    std::unique_ptr<engine::TolvaroApp> app;
};

}  // namespace tolvaro::testing
