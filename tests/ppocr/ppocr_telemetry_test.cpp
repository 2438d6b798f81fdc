// The bundled ONNX Runtime must neither leave an id in the user's home nor
// send usage events: a PP-OCR run in a child whose home is a fresh folder and
// whose proxy variables point at a loopback listener that records every
// request (an upload to anywhere would be a CONNECT there). The child ends
// through exit(), so the runtime's environment is torn down and flushes what
// it queued. A suite of its own: no other case may have made the process's
// environment before.
#include "ocr/ppocr/ppocr_engine.hpp"

#include "net/socket.hpp"
#include "startup/runtime_paths.hpp"
#include "strip_renderer.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tolvaro::net::Socket;

namespace {

// The runtime's first upload leaves some 10 s after its environment is made,
// whatever the work (measured with telemetry on: a child that lived 6 s sent
// nothing, one of 12 s a CONNECT): the child lives long enough to be seen.
constexpr std::chrono::seconds FIRST_UPLOAD_WAIT{15};

// Keeps the first line of every request it gets, answers none.
class RecordingProxy {
public:
    RecordingProxy() : _listener(Socket::listen_on("127.0.0.1", 0, 16)) {
        _thread = std::thread([this] { _accept(); });
    }
    ~RecordingProxy() {
        _stopping = true;
        Socket wake = Socket::tcp();
        wake.connect("127.0.0.1", _listener.local_port(), 1.0);
        _thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_listener.local_port()); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    void _accept() {
        while (!_stopping) {
            Socket peer = _listener.accept();
            if (_stopping || !peer.valid()) continue;
            peer.set_timeouts(2.0, 2.0);
            std::string head;
            char buffer[1024];
            while (head.find("\r\n") == std::string::npos) {
                const long n = peer.recv_some(buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            std::lock_guard lock(_mutex);
            _requests.push_back(head.empty() ? "(a connection that sent nothing)" : head.substr(0, head.find("\r\n")));
        }
    }

    Socket _listener;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::thread _thread;
};

}  // namespace

TEST(PpOcrTelemetry, ARunLeavesNothingUnderHomeAndConnectsNowhere) {
    // Forked, not run anew: the child's requests must reach this listener.
    ::testing::GTEST_FLAG(death_test_style) = "fast";
    RecordingProxy proxy;
    const std::string home = tolvaro::testing::make_temp_dir("ppocr-home");
    EXPECT_EXIT(
        {
            tolvaro::testing::set_env("HOME", home);
            for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"})
                tolvaro::testing::set_env(name, proxy.url());
            tolvaro::testing::unset_env(tolvaro::ocr::RUNTIME_TELEMETRY_SWITCH);
            tolvaro::testing::unset_env("no_proxy");
            tolvaro::testing::unset_env("NO_PROXY");
            std::string error;
            auto engine = tolvaro::ocr::PpOcrEngine::create(
                tolvaro::ocr::PpOcrSettings::from_app_root(tolvaro::runtime_paths::app_root()), &error);
            if (!engine) {
                std::fprintf(stderr, "no engine: %s\n", error.c_str());
                std::exit(1);
            }
            cv::Mat rgb;
            cv::cvtColor(tolvaro::bench::render_strip({"Nobody was told about this."}, {}), rgb, cv::COLOR_BGR2RGB);
            for (int i = 0; i < 3; ++i)
                if (engine->run(rgb).lines.empty()) std::exit(2);
            std::this_thread::sleep_for(FIRST_UPLOAD_WAIT);
            engine.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home + "/.cache/Microsoft"));
    std::error_code ec;
    fs::remove_all(home, ec);
}
