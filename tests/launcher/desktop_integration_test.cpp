// The product as a Linux desktop sees it: the server registers the tolvaro://
// handler, xdg-open follows a link to the launcher, `cmake --install` places
// the engine's menu entry and icon, and the Debian package runs once unpacked.
#include "startup/platform/register_protocol_linux.hpp"
#include "roles/launcher/protocol_launcher.hpp"
#include "startup/single_instance.hpp"

#include "launcher/xdg_tools.hpp"
#include "server/server_harness.hpp"
#include "support/proc_info.hpp"
#include "support/test_process.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pl = tolvaro::protocol_launcher;
namespace rp = tolvaro::register_protocol;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

constexpr std::uint16_t ENGINE_PORT = tolvaro::single_instance::LOCK_PORT;
const std::string PACKAGE_PREFIX = "/opt/tolvaro";

// "width x height" from a PNG's header, or "" when it is not a PNG.
std::string png_size(const fs::path& path) {
    const std::string bytes = read_file(path.string());
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "";
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return std::to_string(be32(16)) + "x" + std::to_string(be32(20));
}

// The value of `key` in the [Desktop Entry] group ("" when missing).
std::string entry_value(const fs::path& entry, const std::string& key) {
    std::ifstream in(entry);
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (line.starts_with('[')) in_group = line == "[Desktop Entry]";
        else if (in_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "";
}

class DesktopIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // Processes of an earlier test may still be ending.
        for (std::uint16_t port : {pl::SERVER_PORT, ENGINE_PORT, pl::BOOTSTRAP_LOCK_PORT})
            ASSERT_TRUE(wait_until([&] { return !port_listening(port); }, 60s)) << "port " << port << " stays held";
        _tmp = fs::canonical(make_temp_dir("desktop"));
        _home = _tmp / "home";
        fs::create_directory(_home);
    }

    void TearDown() override {
        stop_ours();
        fs::remove_all(_tmp);
    }

    // A private home, with the XDG folders left to their defaults inside it.
    XdgEnv home_env() const {
        return {{"HOME", _home.string()}, {"-XDG_DATA_HOME", ""}, {"-XDG_CONFIG_HOME", ""}, {"-XDG_DATA_DIRS", ""}};
    }

    // Started processes are detached: they are found by their executable.
    void stop_ours() {
        for (int round = 0; round < 3; ++round)
            for (const auto& exe : _executables)
                for (pid_t pid : pids_running(exe)) kill_and_wait(pid);
    }
    void watch(const fs::path& exe) { _executables.push_back(exe.string()); }

    // The one process running `exe` that listens on `port`, or 0.
    static pid_t wait_for_listener(std::uint16_t port, const fs::path& exe, std::chrono::seconds limit = 60s) {
        pid_t found = 0;
        wait_until(
            [&] {
                auto pids = pids_listening_on(port);
                found = pids.size() == 1 && process_exe(pids[0]) == exe.string() ? pids[0] : 0;
                return found != 0;
            },
            limit);
        return found;
    }

    fs::path _tmp, _home;
    std::vector<std::string> _executables;
};

}  // namespace

TEST_F(DesktopIntegration, ServerRegistersTheHandlerAndXdgOpenBringsUpServerAndEngine) {
    // An application root of its own, with a copy of the executable: the
    // program finds its root from its own real path.
    const fs::path root = _tmp / "root";
    for (const char* dir : {"bin", "web-app", "shared", "assets"}) fs::create_directories(root / dir);
    std::ofstream(root / "web-app/index.html") << "<html></html>";
    const fs::path exe = root / "bin/tolvaro";
    fs::copy_file(bin_path("tolvaro"), exe);
    fs::create_directory_symlink(fs::canonical(fs::path(bin_path("tolvaro")).parent_path() / ".." / "lib"),
                                 root / "lib");
    watch(exe);
    XdgEnv env = home_env();
    env["XDG_CURRENT_DESKTOP"] = "X-Generic";
    // A handler left from elsewhere, and the default naming it: the
    // registration has to take the default over, not only add an entry.
    const fs::path applications = _home / ".local/share/applications";
    fs::create_directories(applications);
    std::ofstream(applications / "stale-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stale\nExec=/bin/false %u\nMimeType=x-scheme-handler/tolvaro;\n";
    fs::create_directories(_home / ".config");
    std::ofstream(_home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/tolvaro=stale-handler.desktop;\n";
    ASSERT_EQ(xdg_mime_default(env), "stale-handler.desktop");

    {
        ChildProcess server({exe.string()}, env, root.string(), (_tmp / "server.log").string());
        ASSERT_EQ(wait_for_listener(pl::SERVER_PORT, exe), server.pid()) << read_file((_tmp / "server.log").string());
        EXPECT_EQ(xdg_mime_default(env), rp::HANDLER_DESKTOP_ID);
    }
    const fs::path entry = applications / rp::HANDLER_DESKTOP_ID;
    EXPECT_EQ(entry_value(entry, "Exec"), exe.string() + " --protocol %u");
    struct stat registered{};
    ASSERT_EQ(::stat(entry.c_str(), &registered), 0);
    ASSERT_TRUE(wait_until([&] { return !port_listening(pl::SERVER_PORT); }, 30s));

    // xdg-open's generic path (no desktop environment) reads mimeapps.list and
    // runs the entry's Exec= itself, but only with a display; the fallback to
    // $BROWSER is made to fail, so success means the handler ran.
    XSession x;
    ASSERT_TRUE(x.ok());
    env["DISPLAY"] = x.display();
    env["BROWSER"] = "/bin/false";
    std::string output;
    ASSERT_EQ(run_tool({"xdg-open", "tolvaro://start-capture"}, env, &output, 90s), 0) << output;

    const pid_t server = wait_for_listener(pl::SERVER_PORT, exe);
    ASSERT_NE(server, 0);
    EXPECT_EQ(process_args(server), std::vector<std::string>{exe.string()});
    const pid_t engine = wait_for_listener(ENGINE_PORT, exe);
    ASSERT_NE(engine, 0);
    EXPECT_EQ(process_args(engine), (std::vector<std::string>{exe.string(), "--engine"}));
    EXPECT_EQ(process_environment(engine)["HOME"], _home.string());

    // The server that the link started found its entry up to date and left it.
    struct stat now{};
    ASSERT_EQ(::stat(entry.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, registered.st_ino);
    EXPECT_EQ(now.st_mtim.tv_nsec, registered.st_mtim.tv_nsec);
    stop_ours();  // before the display goes
}

TEST_F(DesktopIntegration, InstallPlacesTheEngineEntryAndIconAndTheEntryStartsTheEngine) {
    // Reserved characters in the prefix: Exec= must quote and escape them.
    const fs::path prefix = _tmp / "my apps $HOME";
    std::string output;
    ASSERT_EQ(run_tool({TOLVARO_CMAKE_COMMAND, "--install", TOLVARO_BUILD_DIR, "--prefix", prefix.string()}, {},
                       &output, 300s),
              0)
        << output;

    for (const char* rel : {"bin/tolvaro", "lib/libonnxruntime.so.1", "models/ppocr/ch_PP-OCRv4_det_infer.onnx",
                            "models/ppocr/ch_PP-OCRv4_rec_infer.onnx", "models/ppocr/ppocr_keys_v1.txt",
                            "web-app/index.html", "web-app/config.generated.js", "assets/logo.png"})
        EXPECT_TRUE(fs::is_regular_file(prefix / rel)) << rel;
    const fs::path entry = prefix / "share/applications/tolvaro.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(desktop_file_problems(entry.string()), "");
    EXPECT_EQ(entry_value(entry, "Name"), "Tolvaro Ekran Okuyucu");
    EXPECT_EQ(entry_value(entry, "Exec"), rp::desktop_exec_arg((prefix / "bin/tolvaro").string()) + " --engine");
    EXPECT_EQ(entry_value(entry, "Icon"), "tolvaro");
    // The dictionary's entry runs the server role; the link handler stays out of menus.
    const std::string exec = rp::desktop_exec_arg((prefix / "bin/tolvaro").string());
    const fs::path dictionary = prefix / "share/applications/tolvaro-sozluk.desktop";
    const fs::path handler = prefix / "share/applications" / rp::HANDLER_DESKTOP_ID;
    for (const auto& e : {dictionary, handler}) EXPECT_EQ(desktop_file_problems(e.string()), "") << e;
    EXPECT_EQ(entry_value(dictionary, "Name"), "Tolvaro Sözlük");
    EXPECT_EQ(entry_value(dictionary, "Exec"), exec);
    EXPECT_EQ(entry_value(handler, "Exec"), exec + " --protocol %u");
    EXPECT_EQ(entry_value(handler, "MimeType"), std::string(rp::SCHEME_MIME_TYPE) + ";");
    // The icon theme folder names the picture's size.
    EXPECT_EQ(png_size(prefix / "share/icons/hicolor/256x256/apps/tolvaro.png"), "256x256");

    // GLib's launcher unquotes Exec= and starts the installed engine.
    const fs::path installed = prefix / "bin/tolvaro";
    watch(installed);
    ASSERT_EQ(run_tool({"gio", "launch", entry.string()}, home_env(), &output), 0) << output;
    const pid_t engine = wait_for_listener(ENGINE_PORT, installed);
    ASSERT_NE(engine, 0);
    EXPECT_EQ(process_args(engine), (std::vector<std::string>{installed.string(), "--engine"}));
}

#ifdef TOLVARO_DEB  // a build that makes the package
TEST_F(DesktopIntegration, DebianPackageUnpackedAnywhereServesTheWebApp) {
    // The package the build made; tests/packaging installs it with dpkg.
    const std::string deb = TOLVARO_DEB;
    std::string output;
    ASSERT_EQ(run_tool({"dpkg-deb", "--field", deb, "Package", "Depends"}, {}, &output), 0) << output;
    EXPECT_NE(output.find("Package: tolvaro\n"), std::string::npos) << output;
    // From the linked shared libraries, plus the OCR program; the bundled runtime is the package's own.
    for (const char* dependency : {"tesseract-ocr", "libc6", "libqt6widgets6", "libcurl4", "libopencv-core"})
        EXPECT_NE(output.find(dependency), std::string::npos) << dependency << " in " << output;
    EXPECT_EQ(output.find("onnxruntime"), std::string::npos) << output;

    const fs::path root = _tmp / "root";
    ASSERT_EQ(run_tool({"dpkg-deb", "-x", deb, root.string()}, {}, &output), 0) << output;
    const fs::path app = root / PACKAGE_PREFIX.substr(1);
    for (const char* rel : {"bin/tolvaro", "lib/libonnxruntime.so.1", "models/ppocr/ch_PP-OCRv4_det_infer.onnx",
                            "models/ppocr/ch_PP-OCRv4_rec_infer.onnx", "models/ppocr/ppocr_keys_v1.txt",
                            "web-app/index.html", "shared/style.css", "assets/logo.png"})
        EXPECT_TRUE(fs::is_regular_file(app / rel)) << rel;
    // Desktops look below /usr/share; the entry names where the package
    // installs, not where it was built.
    EXPECT_EQ(entry_value(root / "usr/share/applications/tolvaro.desktop", "Exec"),
              PACKAGE_PREFIX + "/bin/tolvaro --engine");
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/icons/hicolor/256x256/apps/tolvaro.png"));
    EXPECT_FALSE(fs::exists(app / "share"));

    // Started from elsewhere, it finds its root beside its own bin/.
    const fs::path exe = app / "bin/tolvaro";
    watch(exe);
    // Packaging takes a while; the port may have been taken again meanwhile.
    ASSERT_TRUE(wait_until([&] { return !port_listening(pl::SERVER_PORT); }, 60s));
    ChildProcess server({exe.string()}, home_env(), _tmp.string(), (_tmp / "server.log").string());
    ASSERT_EQ(wait_for_listener(pl::SERVER_PORT, exe), server.pid()) << read_file((_tmp / "server.log").string());
    const RawReply reply = raw_exchange(make_request("GET", "/"));
    EXPECT_EQ(reply.status, 200) << reply.status_line;
    EXPECT_EQ(reply.body, read_file((app / "web-app/index.html").string()));
    // The packaged program registered itself as the link handler.
    EXPECT_EQ(entry_value(_home / ".local/share/applications" / rp::HANDLER_DESKTOP_ID, "Exec"),
              exe.string() + " --protocol %u");
}
#endif
