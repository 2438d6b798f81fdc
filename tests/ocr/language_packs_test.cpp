// Language-pack downloads against a loopback stand-in for the tessdata host.
#include "capture/screen_capture.hpp"
#include "ocr/language_packs.hpp"
#include "net/http_client.hpp"
#include "ocr/ocr_engine.hpp"
#include "strip_renderer.hpp"
#include "support/log_capture.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvaro::ocr;
using tolvaro::testing::LogCapture;
using tolvaro::testing::make_temp_dir;
using tolvaro::testing::read_file;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

const fs::path SYSTEM_TESSDATA = "/usr/share/tesseract-ocr/5/tessdata";
const std::string PACK_PATH = "/tesseract-ocr/tessdata_fast/raw/main/";

void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// A system folder that refuses writes, as Program Files does for a user.
class ReadOnlySystem : public LanguagePackManager {
public:
    using LanguagePackManager::LanguagePackManager;

protected:
    bool _can_write(const fs::path& dir) const override {
        return dir != system_dir() && LanguagePackManager::_can_write(dir);
    }
};

// The stand-in serves "pack:<code>" for the codes it knows and 404 otherwise.
class LanguagePacks : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("tolvaro-packs");
        system = root / "system";
        fallback = root / "user" / "tessdata";
        fs::create_directories(system);
        ::setenv("TOLVARO_TESSDATA_URL", stub.base_url().c_str(), 1);
    }

    static StubResponse serve(const StubRequest& r) {
        if (r.path.rfind(PACK_PATH, 0) != 0) return {404, {}, "not here", 0};
        auto name = r.path.substr(PACK_PATH.size());
        if (name == "deu.traineddata" || name == "eng.traineddata" || name == "spa.traineddata")
            return {200, {}, "pack:" + name.substr(0, 3), 0};
        return {404, {}, "Not Found", 0};
    }

    fs::path root, system, fallback;
    StubHttpServer stub{serve};
};

}  // namespace

TEST_F(LanguagePacks, DownloadsMissingPacksIntoAWritableSystemFolder) {
    LogCapture logs;
    write(system / "eng.traineddata", "present");
    write(system / "jpn.traineddata.part", "left over from an interrupted run");
    write(system / "deu.traineddata", "");  // zero bytes: counts as missing
    LanguagePackManager packs("tesseract", fallback, system);
    std::vector<std::pair<std::string, bool>> progress;
    auto results = packs.ensure_languages({"eng", "deu", "jpn"},
                                          [&](const std::string& code, bool ok) { progress.emplace_back(code, ok); });

    EXPECT_EQ(results, (InstallResults{{"deu", true}, {"jpn", false}}));
    EXPECT_EQ(progress, results);
    EXPECT_FALSE(packs.using_fallback());
    EXPECT_EQ(packs.active_dir(), system);
    EXPECT_FALSE(packs.tessdata_dir_override());
    EXPECT_EQ(read_file(system / "deu.traineddata"), "pack:deu");
    EXPECT_EQ(read_file(system / "eng.traineddata"), "present");
    EXPECT_FALSE(fs::exists(system / "jpn.traineddata"));
    EXPECT_FALSE(fs::exists(system / "jpn.traineddata.part"));
    EXPECT_FALSE(fs::exists(system / ".tolvaro_write_test"));
    EXPECT_FALSE(fs::exists(fallback));

    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, PACK_PATH + "deu.traineddata");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Tolvaro-OCR/1.0");
    EXPECT_EQ(logs.count("Dil paketi indiriliyor: deu (" + stub.base_url() + PACK_PATH + "deu.traineddata)", 20), 1);
    EXPECT_EQ(logs.count("Dil paketi kuruldu: deu -> " + system.string(), 20), 1);
    EXPECT_EQ(logs.count("Dil paketi indirilemedi (jpn): HTTP 404", 40), 1);

    // Everything present now but jpn; nothing present means no request at all.
    stub.clear_requests();
    EXPECT_TRUE(packs.ensure_languages({"eng", "deu"}).empty());
    EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(LanguagePacks, FailedDownloadsLeaveNoPartAndKeepTheOldFile) {
    LogCapture logs;
    LanguagePackManager packs("tesseract", fallback, system);
    write(system / "deu.traineddata", "old");

    stub.set_handler([](const StubRequest&) { return StubResponse{500, {}, "broken", 0}; });
    EXPECT_FALSE(packs.download("deu", system));
    EXPECT_EQ(read_file(system / "deu.traineddata"), "old");
    EXPECT_FALSE(fs::exists(system / "deu.traineddata.part"));

    stub.set_handler([](const StubRequest&) { return StubResponse{200, {}, "late", 5000}; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(packs.download("deu", system, 1.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(read_file(system / "deu.traineddata"), "old");
    EXPECT_FALSE(fs::exists(system / "deu.traineddata.part"));

    stub.set_handler([](const StubRequest&) { return StubResponse{200, {}, "", 0}; });
    EXPECT_FALSE(packs.download("deu", system));
    EXPECT_EQ(read_file(system / "deu.traineddata"), "old");
    EXPECT_EQ(logs.count("Dil paketi indirilemedi (deu): ", 40), 3);
}

// Packs stream to disk under a bound of their own, above the default one.
TEST_F(LanguagePacks, PacksHaveABoundOfTheirOwn) {
    LanguagePackManager packs("tesseract", fallback, system);
    const std::string big(tolvaro::net::DEFAULT_MAX_REPLY_BYTES * 2, 'p');
    stub.set_handler([&](const StubRequest&) { return StubResponse{200, {}, big, 0}; });
    EXPECT_TRUE(packs.download("deu", system));
    EXPECT_EQ(fs::file_size(system / "deu.traineddata"), big.size());

    LogCapture logs;
    stub.set_handler([](const StubRequest&) {
        StubResponse r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(LanguagePackManager::MAX_PACK_BYTES + 1) +
                "\r\nConnection: close\r\n\r\npartial";
        return r;
    });
    EXPECT_FALSE(packs.download("deu", system));
    EXPECT_EQ(fs::file_size(system / "deu.traineddata"), big.size());
    EXPECT_FALSE(fs::exists(system / "deu.traineddata.part"));
    EXPECT_EQ(logs.count("reply too large"), 1);
}

TEST_F(LanguagePacks, FollowsRedirectsOfTheHost) {
    stub.set_handler([](const StubRequest& r) {
        if (r.path == PACK_PATH + "deu.traineddata") return StubResponse{302, {{"Location", "/media/deu"}}, "", 0};
        if (r.path == "/media/deu") return StubResponse{200, {}, "moved pack", 0};
        return StubResponse{404, {}, "", 0};
    });
    LanguagePackManager packs("tesseract", fallback, system);
    EXPECT_TRUE(packs.download("deu", system));
    EXPECT_EQ(read_file(system / "deu.traineddata"), "moved pack");
}

TEST_F(LanguagePacks, CraftedCodesNeverBecomeAPathOrAUrl) {
    LanguagePackManager packs("tesseract", fallback, system);
    for (const char* code : {"../../etc/x", "ENG", "e ng", "eng/..", "", "eng%2f"}) {
        EXPECT_FALSE(LanguagePackManager::is_valid_code(code)) << code;
        EXPECT_FALSE(packs.download(code, system)) << code;
    }
    EXPECT_EQ(stub.request_count(), 0u);
    EXPECT_TRUE(LanguagePackManager::is_valid_code("chi_sim"));
}

TEST_F(LanguagePacks, ProgressCallbackFailureDoesNotStopTheInstallation) {
    LogCapture logs;
    LanguagePackManager packs("tesseract", fallback, system);
    int calls = 0;
    auto results = packs.ensure_languages({"deu", "spa"}, [&](const std::string&, bool) {
        ++calls;
        throw std::runtime_error("slot gone");
    });
    EXPECT_EQ(results, (InstallResults{{"deu", true}, {"spa", true}}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.count("on_progress callback hata verdi", 40), 2);
}

TEST_F(LanguagePacks, UnwritableSystemFolderCopiesItsPacksAndDownloadsTheRest) {
    write(system / "eng.traineddata", "system eng");
    ReadOnlySystem packs("tesseract", fallback, system);
    auto results = packs.ensure_languages({"eng", "deu"});
    // Copied packs are not news to the user; downloaded ones are.
    EXPECT_EQ(results, (InstallResults{{"deu", true}}));
    EXPECT_TRUE(packs.using_fallback());
    EXPECT_EQ(packs.tessdata_dir_override(), fallback);
    EXPECT_EQ(read_file(fallback / "eng.traineddata"), "system eng");
    EXPECT_EQ(read_file(fallback / "deu.traineddata"), "pack:deu");
    EXPECT_FALSE(fs::exists(system / "deu.traineddata"));
}

TEST_F(LanguagePacks, SystemPackThatCannotReachTheFallbackKeepsTheSystemFolder) {
    write(system / "eng.traineddata", "system eng");
    // A non-empty folder in the way: neither the copy nor the download can write it.
    fs::create_directories(fallback / "eng.traineddata.part");
    write(fallback / "eng.traineddata.part" / "x", "x");
    ReadOnlySystem packs("tesseract", fallback, system);
    packs.ensure_languages({"eng", "deu"});
    EXPECT_FALSE(packs.using_fallback());
    EXPECT_FALSE(packs.tessdata_dir_override());
    EXPECT_EQ(packs.active_dir(), system);
}

TEST_F(LanguagePacks, NoSystemFolderMeansTheFallbackFolder) {
    LanguagePackManager packs(std::nullopt, fallback);
    EXPECT_FALSE(packs.system_dir());
    EXPECT_EQ(packs.active_dir(), fallback);
    EXPECT_EQ(packs.ensure_languages({"deu"}), (InstallResults{{"deu", true}}));
    EXPECT_EQ(packs.tessdata_dir_override(), fallback);
    EXPECT_EQ(packs.missing_languages({"eng", "deu", "spa"}), (std::vector<std::string>{"eng", "spa"}));
}

// The fault this guards against: every thread that asked before the first
// answer ran the program itself and wrote the folder while others read it.
TEST_F(LanguagePacks, SystemFolderIsAskedForOnceHoweverManyThreadsAsk) {
    const fs::path program = root / "tesseract";
    write(program, "#!/bin/sh\necho run >> '" + (root / "runs").string() + "'\nsleep 0.3\n"
                   "echo 'List of available languages in \"" + system.string() + "/\" (1):'\n");
    fs::permissions(program, fs::perms::owner_all);
    LanguagePackManager packs(program.string(), fallback);
    constexpr int READERS = 8;
    std::vector<fs::path> seen(READERS);
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) readers.emplace_back([&, i] { seen[i] = packs.active_dir(); });
    for (auto& t : readers) t.join();
    EXPECT_EQ(read_file(root / "runs"), "run\n");
    for (const auto& dir : seen) EXPECT_EQ(dir, system);
}

// Capture workers ask for the folder while the pack worker fills the
// fallback: they keep the system folder until every pack is in place.
TEST_F(LanguagePacks, ReadersSeeTheFallbackOnlyWithItsPacksInPlace) {
    write(system / "eng.traineddata", "system eng");
    stub.set_handler([](const StubRequest& r) {
        StubResponse out = serve(r);
        out.delay_ms = 300;
        return out;
    });
    ReadOnlySystem packs("tesseract", fallback, system);
    std::atomic<bool> done{false};
    std::atomic<int> early{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const fs::path dir = packs.active_dir();
                const auto override_dir = packs.tessdata_dir_override();
                if ((dir == fallback || override_dir) &&
                    !(packs.is_installed("eng", fallback) && packs.is_installed("deu", fallback)))
                    ++early;
                ++reads;
                std::this_thread::yield();
            }
        });
    }
    auto results = packs.ensure_languages({"eng", "deu"});
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(results, (InstallResults{{"deu", true}}));
    EXPECT_EQ(early, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    EXPECT_EQ(packs.active_dir(), fallback);
    EXPECT_EQ(packs.tessdata_dir_override(), fallback);
}

TEST(SystemTessdata, TakenFromWhatTheInstalledTesseractReports) {
    auto dir = find_system_tessdata_dir("tesseract");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(LanguagePackManager::is_installed("eng", *dir)) << dir->string();
    EXPECT_FALSE(find_system_tessdata_dir("/nonexistent/tesseract"));
}

TEST(EngineLanguagePacks, WithoutTesseractNothingIsExaminedOrCreated) {
    const fs::path home = make_temp_dir("tolvaro-packs");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ::setenv("PATH", "/nonexistent", 1);  // no Tesseract on the search path
    OcrBackends backends;
    backends.create_primary = [](std::string* e) -> std::unique_ptr<PrimaryOcr> {
        *e = "not needed";
        return nullptr;
    };
    OCREngine ocr("auto-detect", "eng+deu", backends);
    ASSERT_FALSE(ocr.tesseract_available());
    EXPECT_TRUE(ocr.ensure_languages_installed([](const std::string&, bool) { FAIL(); }).empty());
    EXPECT_FALSE(fs::exists(home / "Tolvaro" / "tessdata"));
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6");
}

// The fault this guards against: with the system folder read-only and the
// network down, pointing Tesseract at an empty folder of its own would stop
// every language, English included.
TEST(EngineLanguagePacks, OfflineWithReadOnlySystemFolderEnglishStillReads) {
    tolvaro::bench::ensure_gui_application();
    const fs::path root = make_temp_dir("tolvaro-packs");
    const fs::path system = root / "system", fallback = root / "fallback";
    fs::create_directories(system);
    fs::copy_file(SYSTEM_TESSDATA / "eng.traineddata", system / "eng.traineddata");
    ::setenv("TOLVARO_TESSDATA_URL", "http://127.0.0.1:9", 1);  // nothing listens on the discard port

    OcrBackends backends;
    backends.create_primary = [](std::string* e) -> std::unique_ptr<PrimaryOcr> {
        *e = "Tesseract only";
        return nullptr;
    };
    backends.create_pack_manager = [&](std::optional<std::string> cmd) {
        return std::make_unique<ReadOnlySystem>(cmd, fallback, system);
    };
    OCREngine ocr("auto-detect", "eng+deu", backends);
    std::vector<std::pair<std::string, bool>> progress;
    auto results = ocr.ensure_languages_installed([&](const std::string& c, bool ok) { progress.emplace_back(c, ok); });
    EXPECT_EQ(results, (InstallResults{{"deu", false}}));
    EXPECT_EQ(progress, results);
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6 --tessdata-dir \"" + fallback.string() + "\"");

    // Again (a later start): the option is replaced, not repeated.
    ocr.ensure_languages_installed();
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6 --tessdata-dir \"" + fallback.string() + "\"");

    tolvaro::bench::StripStyle style;
    style.background = tolvaro::bench::StripBackground::plain;
    style.boxed = true;
    style.outline = 0;
    cv::Mat img = tolvaro::bench::render_strip({"Still reading English"}, style);
    EXPECT_EQ(ocr.extract_with_tesseract(img, tolvaro::capture::ScreenCapture::preprocess_image),
              "Still reading English");
}
