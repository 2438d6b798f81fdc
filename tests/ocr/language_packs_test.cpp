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
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tolvaro::ocr;
using tolvaro::testing::LogCapture;
using tolvaro::testing::make_temp_dir;
using tolvaro::testing::read_file;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;

namespace {

// The engine tests copy or serve real packs from here, so eng and deu must be installed on the
// machine that runs them.
const fs::path SYSTEM_TESSDATA = "/usr/share/tesseract-ocr/5/tessdata";
// Begins and ends with a slash, so a base URL goes directly before it and a pack's file name
// directly after it.
const std::string PACK_PATH = "/tesseract-ocr/tessdata_fast/raw/main/";
constexpr int INFO = 20, ERROR = 40;

// The temporary stream closes at the end of the statement, so the content is in the file when this
// returns. An existing file is replaced; the parent folder must already exist.
void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Pack bytes the size checks accept, telling whose they are.
std::string pack_bytes(const std::string& code) {
    // The code at the front tells packs apart when their contents are compared, since the padding
    // gives them one length: 1000 bytes above the accepted minimum.
    std::string bytes = "pack:" + code + "\n";
    bytes.resize(LanguagePackManager::MIN_PACK_BYTES + 1000, '.');
    return bytes;
}

// Every file and link below `dir` with its size and time, to show that
// nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // The folder's own time is kept under ".", because creating and deleting a file in it changes
    // that time even when the same entries remain afterwards.
    files["."] = std::to_string(fs::last_write_time(dir, ec).time_since_epoch().count());
    // With the error code, a missing folder gives an empty walk instead of an exception.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        const auto& p = entry.path();
        // Size and time are joined as "size@time". Both lookups follow links, so a link to a file
        // is recorded with its target's values; anything that is not a regular file counts as size
        // 0.
        files[p.lexically_relative(dir).string()] =
            std::to_string(entry.is_regular_file() ? fs::file_size(p) : 0) + "@" +
            std::to_string(fs::last_write_time(p, ec).time_since_epoch().count());
    }
    return files;
}

std::vector<std::string> files_below(const fs::path& dir) {
    // Links are listed like files. The walk has no fixed order, hence the sort before comparing
    // with a literal list. A missing folder throws here, unlike in snapshot().
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) out.push_back(entry.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A Tesseract whose own data folder is `system`, as an installed one's is.
fs::path tesseract_reading(const fs::path& system, const fs::path& where) {
    const fs::path wrapper = where / "tesseract";
    // The prefix is set for this one command, and exec puts the real program in the shell's place,
    // so its output and exit status reach the caller directly. The quoted "$@" keeps arguments
    // with spaces whole.
    write(wrapper, "#!/bin/sh\nTESSDATA_PREFIX='" + system.string() + "' exec /usr/bin/tesseract \"$@\"\n");
    // A file written through a stream has no execute permission, and the engine must be able to
    // start this one as a program.
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
}

// The stand-in serves a pack for the codes it knows and 404 otherwise.
class LanguagePacks : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a tree of its own. `system` is created empty and `user` is not created at
        // all, so a test that puts files there by hand has to make the folder first.
        root = make_temp_dir("tolvaro-packs");
        system = root / "system";
        user = root / "data" / "Tolvaro" / "tessdata";
        // The failure record lies beside the pack folder, not in it, so files_below(user) does not
        // list it.
        record = root / "data" / "Tolvaro" / "language_packs.json";
        fs::create_directories(system);
        ::setenv("TOLVARO_TESSDATA_URL", stub.base_url().c_str(), 1);
    }

    // Static, so it can be given to the stub as a plain function: at construction, when a test
    // puts it back, and inside another handler that adds a delay.
    static StubResponse serve(const StubRequest& r) {
        // rfind with position 0 can match at the very start alone, which makes this a prefix test.
        if (r.path.rfind(PACK_PATH, 0) != 0) return {404, {}, "not here", 0};
        auto name = r.path.substr(PACK_PATH.size());
        // The whole file name is compared: "deu.traineddata" gets a pack, while "jpn.traineddata"
        // falls through to the 404 that many tests use as their failing download.
        for (const char* code : {"deu", "eng", "spa", "fra"})
            if (name == std::string(code) + ".traineddata") return {200, {}, pack_bytes(code), 0};
        return {404, {}, "Not Found", 0};
    }

    // One engine start (or a user's request): a manager of its own each time.
    InstallResults install(const std::vector<std::string>& codes, InstallTrigger trigger = InstallTrigger::start) {
        // The manager is gone when this returns, so what one call passes on to the next is what
        // lies on disk: the packs and the failure record.
        LanguagePackManager packs("tesseract", user, system);
        return packs.ensure_languages(codes, {}, trigger);
    }

    // The record's failure times moved back by `hours`.
    void age_record(int hours) {
        // The record must exist and be sound, or parsing throws; callers age it after a failed
        // installation has written it.
        auto json = nlohmann::json::parse(read_file(record));
        // Times are in whole seconds. Aging by 23 takes 82800 off each one; a negative number of
        // hours moves them forward, so -48 adds 172800.
        for (auto& [code, seconds] : json["failed"].items()) seconds = seconds.get<std::int64_t>() - hours * 3600;
        write(record, json.dump());
    }

    fs::path root, system, user, record;
    // Constructed together with the fixture, so it is already listening when SetUp() asks for its
    // base_url().
    StubHttpServer stub{serve};
};

}  // namespace

TEST_F(LanguagePacks, DownloadsIntoTheUserFolderWithTheInstalledPacksLinkedBeside) {
    LogCapture logs;
    write(system / "eng.traineddata", "system eng");
    fs::create_directories(user);
    // jpn's download fails below, yet this leftover must be gone afterwards: the final listing of
    // the folder holds two packs and no .part file.
    write(user / "jpn.traineddata.part", "left over from an interrupted run");
    write(user / "deu.traineddata", "");  // zero bytes: counts as missing
    // Taken after eng is written and before the manager exists, so whatever the manager did to the
    // installed folder would show as a difference.
    const auto system_before = snapshot(system);

    LanguagePackManager packs("tesseract", user, system);
    std::vector<std::pair<std::string, bool>> progress;
    auto results = packs.ensure_languages({"eng", "deu", "jpn"},
                                          [&](const std::string& code, bool ok) { progress.emplace_back(code, ok); });

    // eng was not missing and so has no entry. The others stand in the order they were asked for,
    // and the progress calls follow the same order.
    EXPECT_EQ(results, (InstallResults{{"deu", true, PackFailure::none}, {"jpn", false, PackFailure::server}}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, bool>>{{"deu", true}, {"jpn", false}}));
    EXPECT_EQ(snapshot(system), system_before);
    EXPECT_EQ(read_file(user / "deu.traineddata"), pack_bytes("deu"));
    // deu is only here, so Tesseract reads this folder: eng stands in it as a link.
    EXPECT_TRUE(fs::is_symlink(user / "eng.traineddata"));
    EXPECT_EQ(read_file(user / "eng.traineddata"), "system eng");
    // read_dir() names the folder in use, whichever it is; tessdata_dir_override() has a value
    // when Tesseract must be told to leave its own folder.
    EXPECT_EQ(packs.read_dir(), user);
    EXPECT_EQ(packs.tessdata_dir_override(), user);
    EXPECT_EQ(packs.missing_languages({"eng", "deu", "jpn"}), std::vector<std::string>{"jpn"});
    EXPECT_EQ(files_below(user), (std::vector<std::string>{"deu.traineddata", "eng.traineddata"}));

    auto requests = stub.requests();
    // Fatal on a mismatch, because the next lines index into the list. Two requests also show that
    // eng was not asked for.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, PACK_PATH + "deu.traineddata");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Tolvaro-OCR/1.0");
    EXPECT_EQ(logs.count("Dil paketi indiriliyor: deu (" + stub.base_url() + PACK_PATH + "deu.traineddata)", INFO), 1);
    EXPECT_EQ(logs.count("Dil paketi kuruldu: deu -> " + user.string(), INFO), 1);
    EXPECT_EQ(logs.count("Dil paketi indirilemedi (jpn): HTTP 404", ERROR), 1);
}

TEST_F(LanguagePacks, InstalledPacksAloneKeepTesseractOnItsOwnFolder) {
    write(system / "eng.traineddata", "system eng");
    write(system / "deu.traineddata", "system deu");
    LanguagePackManager packs("tesseract", user, system);
    EXPECT_TRUE(packs.ensure_languages({"eng", "deu"}).empty());
    EXPECT_EQ(stub.request_count(), 0u);
    EXPECT_EQ(packs.read_dir(), system);
    // The installed folder is Tesseract's default already, so there is nothing to override.
    EXPECT_FALSE(packs.tessdata_dir_override());
    // files_below() throws on a missing folder, so this expects the user folder to exist and be
    // empty.
    EXPECT_TRUE(files_below(user).empty());
    EXPECT_FALSE(fs::exists(record));
}

// The fault this guards against: offline, every start tried every pack again.
TEST_F(LanguagePacks, AFailedPackWaitsADayUnlessTheUserAsks) {
    write(system / "eng.traineddata", "system eng");
    stub.set_handler([](const StubRequest&) {
        StubResponse r;
        r.drop = true;  // no connection gets an answer
        return r;
    });
    const std::vector<std::string> codes = {"eng", "deu", "spa", "fra"};
    auto first = install(codes);
    // eng is installed and takes no part. One unreachable download does not end the run: the
    // remaining packs are still tried, once each, which gives three requests.
    EXPECT_EQ(first, (InstallResults{{"deu", false, PackFailure::network},
                                     {"spa", false, PackFailure::network},
                                     {"fra", false, PackFailure::network}}));
    EXPECT_EQ(stub.request_count(), 3u);
    // age_record() below reads this file, so going on without it would make no sense.
    ASSERT_TRUE(fs::exists(record));

    // The next start, and the one after: nothing is tried.
    stub.clear_requests();
    // An empty result here means that nothing was tried, not that nothing is missing; the request
    // count below tells the two apart.
    EXPECT_TRUE(install(codes).empty());
    EXPECT_TRUE(install(codes).empty());
    EXPECT_EQ(stub.request_count(), 0u);

    // The user asks: all three at once, whenever they failed.
    EXPECT_EQ(install(codes, InstallTrigger::user_request).size(), 3u);
    EXPECT_EQ(stub.request_count(), 3u);

    // Almost a day later: still waiting; a day later: tried again.
    stub.clear_requests();
    // 23 hours is short of the day's wait. The further hour below makes 24, plus the moments the
    // test itself has taken, so the packs are due again.
    age_record(23);
    EXPECT_TRUE(install(codes).empty());
    EXPECT_EQ(stub.request_count(), 0u);
    age_record(1);
    EXPECT_EQ(install(codes).size(), 3u);
    EXPECT_EQ(stub.request_count(), 3u);

    // A failure time in the future (the clock was set back) waits for nothing.
    stub.clear_requests();
    // Negative hours push the failure times ahead of the clock. Waiting until a day after them
    // would hold the packs back for longer than a day.
    age_record(-48);
    EXPECT_EQ(install(codes).size(), 3u);
    EXPECT_EQ(stub.request_count(), 3u);

    // Back online: what arrives leaves the record, which goes with the last failure.
    stub.set_handler(serve);
    stub.clear_requests();
    // Made as a user request because the failures just recorded would keep an ordinary start from
    // trying anything.
    auto online = install(codes, InstallTrigger::user_request);
    EXPECT_EQ(online.size(), 3u);
    for (const auto& r : online) EXPECT_TRUE(r.ok) << r.code;
    EXPECT_FALSE(fs::exists(record));
    // Empty for the other reason this time: the packs are in place, so the request count stays at
    // three.
    EXPECT_TRUE(install(codes).empty());
    EXPECT_EQ(stub.request_count(), 3u);
}

TEST_F(LanguagePacks, AChangedLanguageListTriesAtOnce) {
    stub.set_handler([](const StubRequest&) { return StubResponse{404, {}, "Not Found", 0}; });
    // The installed folder is empty in this test, so eng is as missing as jpn and both are tried.
    EXPECT_EQ(install({"eng", "jpn"}).size(), 2u);
    EXPECT_TRUE(install({"eng", "jpn"}).empty());
    stub.clear_requests();
    // kor added: jpn is tried again with it, not only the new one.
    EXPECT_EQ(install({"eng", "jpn", "kor"}),
              (InstallResults{{"eng", false, PackFailure::server},
                              {"jpn", false, PackFailure::server},
                              {"kor", false, PackFailure::server}}));
    EXPECT_EQ(stub.request_count(), 3u);
    // The failed attempt stored the longer list, which now has to wait its day like the one
    // before.
    EXPECT_TRUE(install({"eng", "jpn", "kor"}).empty());
    // A pack dropped from the list: the rest have a list of their own again.
    EXPECT_EQ(install({"eng", "kor"}).size(), 2u);
}

TEST_F(LanguagePacks, ADamagedRecordMeansTryingNow) {
    LogCapture logs;
    // Ways for a record to be unusable: empty, cut off, the wrong type at each level, a code that
    // is not valid. The last text is sound JSON with a failure time of now, which would make deu
    // wait; the spaces after it take it past MAX_FILE_BYTES, so its size alone must rule it out.
    const std::vector<std::string> damaged = {
        "",
        "{\"languages\": [\"deu\"], \"failed\": {\"deu\": 17",
        "[]",
        "{\"languages\": \"deu\", \"failed\": {}}",
        "{\"languages\": [\"deu\"], \"failed\": {\"deu\": \"yesterday\"}}",
        "{\"languages\": [\"deu\"], \"failed\": {\"../x\": 1}}",
        "{\"languages\": [\"deu\"], \"failed\": {\"deu\": " + std::to_string(std::time(nullptr)) + "}}" +
            std::string(RetryRecord::MAX_FILE_BYTES, ' '),
    };
    // Every attempt fails, so each round ends with a new record being written over the damaged
    // one.
    stub.set_handler([](const StubRequest&) { return StubResponse{503, {}, "busy", 0}; });
    // write() does not create folders, and no installation has run yet that could have made this
    // one.
    fs::create_directories(record.parent_path());
    for (const auto& text : damaged) {
        // Cut to 80 characters so that the padded text does not flood the failure message.
        SCOPED_TRACE(text.substr(0, 80));
        write(record, text);
        stub.clear_requests();
        EXPECT_EQ(install({"deu"}), (InstallResults{{"deu", false, PackFailure::server}}));
        EXPECT_EQ(stub.request_count(), 1u);
        // Replaced by a sound one, which the next start obeys.
        EXPECT_TRUE(install({"deu"}).empty());
        EXPECT_EQ(stub.request_count(), 1u);
    }
    // One message per damaged text. Each round starts the installation twice, but the second start
    // reads the sound record and has nothing to report.
    EXPECT_EQ(logs.count("Dil paketi deneme kaydı bozuk"), static_cast<int>(damaged.size()));
    // A folder in the record's place: the packs are still tried, every time.
    fs::remove(record);
    // The child folder keeps its parent from being removed as an empty one, so no record can be
    // stored and the second start cannot know of the first one's failure.
    fs::create_directories(record / "x");
    stub.clear_requests();
    install({"deu"});
    install({"deu"});
    EXPECT_EQ(stub.request_count(), 2u);
}

// The fault this guards against: a pack cut off mid-body was kept as if whole.
TEST_F(LanguagePacks, APackArrivesWholeOrLeavesNoTrace) {
    LogCapture logs;
    fs::create_directories(user);
    // Stands for a pack already in use. It must survive each failed download below unchanged and
    // be replaced by the complete one at the end.
    write(user / "deu.traineddata", "old");
    const std::string half = pack_bytes("deu").substr(0, 40000);
    struct Case {
        const char* name;
        StubResponse reply;
        PackFailure failure;
    };
    // The first and last replies are filled in below, since they depend on the raw and drop
    // fields. The error status carries a body of full pack size, so the status has to decide there
    // and not the length.
    std::vector<Case> cases = {
        {"closed mid-body", {}, PackFailure::network},
        {"too small to be a pack", {200, {}, "<html>sign in to the hotspot</html>", 0}, PackFailure::incomplete},
        {"error status", {500, {}, pack_bytes("deu"), 0}, PackFailure::server},
        {"no reply at all", {}, PackFailure::network},
    };
    // The header promises the whole pack, but the connection closes after the first 40000 bytes.
    // The missing rest is what tells this reply from a complete one.
    cases[0].reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pack_bytes("deu").size()) +
                         "\r\nConnection: close\r\n\r\n" + half;
    cases[3].reply.drop = true;
    LanguagePackManager packs("tesseract", user, system);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.set_handler([&](const StubRequest&) { return c.reply; });
        // download() is called directly, so neither the pack already there nor the failures of
        // earlier rounds keep it from sending a request.
        EXPECT_EQ(packs.download("deu", user), (PackResult{"deu", false, c.failure}));
        EXPECT_EQ(read_file(user / "deu.traineddata"), "old");
        // The old pack is the sole file left, so the temporary file was removed as well.
        EXPECT_EQ(files_below(user), std::vector<std::string>{"deu.traineddata"});
    }

    // The reply is held back for 5 seconds while the call below allows 1. Ending in under 4 shows
    // that the time limit stopped the download and not the late reply.
    stub.set_handler([](const StubRequest&) { return StubResponse{200, {}, "late", 5000}; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(packs.download("deu", user, 1.0), (PackResult{"deu", false, PackFailure::network}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(files_below(user), std::vector<std::string>{"deu.traineddata"});
    // Four cases from the table and the late reply, with one error logged for each.
    EXPECT_EQ(logs.count("Dil paketi indirilemedi (deu): ", ERROR), 5);

    // Sent in pieces: nothing under the pack's name until the last one is in.
    std::atomic<bool> early{false};
    stub.set_handler([&](const StubRequest&) {
        StubResponse r;
        const std::string bytes = pack_bytes("deu");
        // Pieces of 16384 bytes with a pause after each keep the transfer going long enough to be
        // watched; substr() shortens the last piece to what remains.
        for (std::size_t at = 0; at < bytes.size(); at += 16384) r.chunks.push_back(bytes.substr(at, 16384));
        r.chunk_pause_ms = 20;
        return r;
    });
    std::thread watcher([&] {
        // Up to 100 looks with 2 ms between them cover at least 200 ms, and the first bad sight
        // ends the loop.
        for (int i = 0; i < 100 && !early; ++i) {
            // Reading twice raises no false alarm if the pack is swapped in between: a first read
            // of "old" settles the matter, and anything else must already be the complete pack.
            if (read_file(user / "deu.traineddata") != "old" &&
                read_file(user / "deu.traineddata") != pack_bytes("deu"))
                early = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_TRUE(packs.download("deu", user));
    watcher.join();
    EXPECT_FALSE(early);
    EXPECT_EQ(read_file(user / "deu.traineddata"), pack_bytes("deu"));
}

// Packs stream to disk under a bound of their own, above the default one.
TEST_F(LanguagePacks, PacksHaveABoundOfTheirOwn) {
    fs::create_directories(user);
    LanguagePackManager packs("tesseract", user, system);
    // Twice the default reply limit, so the download would fail if the HTTP client applied that
    // default to packs.
    const std::string big(tolvaro::net::DEFAULT_MAX_REPLY_BYTES * 2, 'p');
    stub.set_handler([&](const StubRequest&) { return StubResponse{200, {}, big, 0}; });
    EXPECT_TRUE(packs.download("deu", user));
    EXPECT_EQ(fs::file_size(user / "deu.traineddata"), big.size());

    LogCapture logs;
    stub.set_handler([](const StubRequest&) {
        StubResponse r;
        // One byte over the pack limit is announced but just a few bytes are sent, so the refusal
        // has to come from the declared length, without a huge transfer.
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(LanguagePackManager::MAX_PACK_BYTES + 1) +
                "\r\nConnection: close\r\n\r\npartial";
        return r;
    });
    EXPECT_EQ(packs.download("deu", user), (PackResult{"deu", false, PackFailure::too_large}));
    // The pack from the first half is still there at its full size: a refused download does not
    // touch it.
    EXPECT_EQ(fs::file_size(user / "deu.traineddata"), big.size());
    EXPECT_FALSE(fs::exists(user / "deu.traineddata.part"));
    EXPECT_EQ(logs.count("reply too large"), 1);
}

TEST_F(LanguagePacks, FollowsRedirectsOfTheHost) {
    stub.set_handler([](const StubRequest& r) {
        // The Location is a bare path, so the client has to resolve it against the host it asked.
        // The "moved" content proves that the saved pack came from the second address.
        if (r.path == PACK_PATH + "deu.traineddata") return StubResponse{302, {{"Location", "/media/deu"}}, "", 0};
        if (r.path == "/media/deu") return StubResponse{200, {}, pack_bytes("moved"), 0};
        return StubResponse{404, {}, "", 0};
    });
    fs::create_directories(user);
    LanguagePackManager packs("tesseract", user, system);
    EXPECT_TRUE(packs.download("deu", user));
    EXPECT_EQ(read_file(user / "deu.traineddata"), pack_bytes("moved"));
}

TEST_F(LanguagePacks, CraftedCodesNeverBecomeAPathOrAUrl) {
    LanguagePackManager packs("tesseract", user, system);
    // Each code breaks the accepted form in its own way: parent folders, capitals, a space, a
    // slash, nothing at all, a percent escape. The code becomes part of both a file name and a
    // URL, so it must be refused before either is built.
    for (const char* code : {"../../etc/x", "ENG", "e ng", "eng/..", "", "eng%2f"}) {
        EXPECT_FALSE(LanguagePackManager::is_valid_code(code)) << code;
        EXPECT_EQ(packs.download(code, user).failure, PackFailure::invalid_code) << code;
    }
    EXPECT_EQ(stub.request_count(), 0u);
    // The counterpart: an underscore belongs to real pack names and has to pass.
    EXPECT_TRUE(LanguagePackManager::is_valid_code("chi_sim"));
}

TEST_F(LanguagePacks, ProgressCallbackFailureDoesNotStopTheInstallation) {
    LogCapture logs;
    LanguagePackManager packs("tesseract", user, system);
    int calls = 0;
    // The callback throws each time it is called. Two calls and two installed packs show that the
    // exception from the first neither ends the loop nor turns a finished download into a failure.
    auto results = packs.ensure_languages({"deu", "spa"}, [&](const std::string&, bool) {
        ++calls;
        throw std::runtime_error("slot gone");
    });
    EXPECT_EQ(results, (InstallResults{{"deu", true}, {"spa", true}}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.count("on_progress callback hata verdi", ERROR), 2);
}

TEST_F(LanguagePacks, AnInstalledPackThatCannotBeLinkedKeepsTesseractOnItsOwnFolder) {
    write(system / "eng.traineddata", "system eng");
    // A non-empty folder in the way: neither a link nor a copy can go there.
    fs::create_directories(user / "eng.traineddata.part");
    // The content keeps the folder from being removed as an empty one, so the temporary name that
    // eng's link needs stays taken.
    write(user / "eng.traineddata.part" / "x", "x");
    LanguagePackManager packs("tesseract", user, system);
    EXPECT_EQ(packs.ensure_languages({"eng", "deu"}), (InstallResults{{"deu", true}}));
    // deu did arrive in the user folder, but eng is not there. Switching over would gain deu and
    // lose eng, so the installed folder stays in use.
    EXPECT_FALSE(packs.tessdata_dir_override());
    EXPECT_EQ(packs.read_dir(), system);
}

TEST_F(LanguagePacks, WithoutAKnownSystemFolderOnlyACompleteUserFolderIsRead) {
    // With neither a program nor an installed folder given, the manager has no way to find out
    // where Tesseract keeps its packs.
    LanguagePackManager packs(std::nullopt, user);
    EXPECT_FALSE(packs.system_dir());
    EXPECT_FALSE(packs.read_dir());
    EXPECT_TRUE(packs.missing_languages({"eng"}).empty());  // nothing known
    // jpn fails: Tesseract's own unknown folder may hold it, so it stays in use.
    EXPECT_EQ(packs.ensure_languages({"deu", "jpn"}).size(), 2u);
    EXPECT_FALSE(packs.tessdata_dir_override());
    // deu is left from the call before, so spa alone is reported. The user folder now holds the
    // whole requested list, which is what allows the switch to it.
    EXPECT_EQ(packs.ensure_languages({"deu", "spa"}), (InstallResults{{"spa", true}}));
    EXPECT_EQ(packs.tessdata_dir_override(), user);
    // The same kind of question got an empty answer above; now there is a folder to check against,
    // and eng is not in it.
    EXPECT_EQ(packs.missing_languages({"eng", "deu", "spa"}), std::vector<std::string>{"eng"});
}

// The fault this guards against: every thread that asked before the first
// answer ran the program itself and wrote the folder while others read it.
TEST_F(LanguagePacks, SystemFolderIsAskedForOnceHoweverManyThreadsAsk) {
    const fs::path program = root / "tesseract";
    write(program, "#!/bin/sh\necho run >> '" + (root / "runs").string() + "'\nsleep 0.3\n"
                   "echo 'List of available languages in \"" + system.string() + "/\" (1):'\n");
    fs::permissions(program, fs::perms::owner_all);
    // No installed folder is passed, so the manager has to run the program to learn it.
    LanguagePackManager packs(program.string(), user);
    constexpr int READERS = 8;
    // Each thread writes to its own element and the vector keeps its size, so no lock is needed;
    // the results are read after the joins.
    std::vector<std::optional<fs::path>> seen(READERS);
    std::vector<std::thread> readers;
    for (int i = 0; i < READERS; ++i) readers.emplace_back([&, i] { seen[i] = packs.read_dir(); });
    for (auto& t : readers) t.join();
    EXPECT_EQ(read_file(root / "runs"), "run\n");
    // The program prints the folder with a slash at the end. fs::path treats that as a different
    // path, so the slash must have been dropped from the stored one.
    for (const auto& dir : seen) EXPECT_EQ(dir, system);
}

// Capture workers ask for the folder while the pack worker fills the user's:
// they keep the installed one until every pack is in place.
TEST_F(LanguagePacks, ReadersSeeTheUserFolderOnlyWithItsPacksInPlace) {
    write(system / "eng.traineddata", "system eng");
    stub.set_handler([](const StubRequest& r) {
        StubResponse out = serve(r);
        // The delay keeps deu's download open for 300 ms, time in which the readers could catch
        // the folder half filled.
        out.delay_ms = 300;
        return out;
    });
    LanguagePackManager packs("tesseract", user, system);
    std::atomic<bool> done{false};
    std::atomic<int> early{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                // The folder is asked for first and its packs are checked afterwards. In the
                // opposite order, a pack arriving between the two steps would count as an early
                // switch although nothing was wrong.
                const auto dir = packs.read_dir();
                const auto override_dir = packs.tessdata_dir_override();
                if ((dir == user || override_dir) &&
                    !(LanguagePackManager::is_installed("eng", user) && LanguagePackManager::is_installed("deu", user)))
                    ++early;
                ++reads;
                std::this_thread::yield();
            }
        });
    }
    auto results = packs.ensure_languages({"eng", "deu"});
    // Set after the installation has returned, so the readers run through the whole of it,
    // including the moment of the switch.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(results, (InstallResults{{"deu", true}}));
    EXPECT_EQ(early, 0) << "of " << reads << " reads";
    // Without a single read the zero above would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(packs.read_dir(), user);
}

// Runs the real program, so the machine needs Tesseract with its eng pack. A program that cannot
// be started gives no folder instead of a guess.
TEST(SystemTessdata, TakenFromWhatTheInstalledTesseractReports) {
    auto dir = find_system_tessdata_dir("tesseract");
    ASSERT_TRUE(dir);
    EXPECT_TRUE(LanguagePackManager::is_installed("eng", *dir)) << dir->string();
    EXPECT_FALSE(find_system_tessdata_dir("/nonexistent/tesseract"));
}

namespace {

OcrBackends tesseract_only() {
    OcrBackends backends;
    // Returning null with a reason makes the engine go on without a primary recogniser, so the
    // results come from Tesseract. The reason is written without a check, so the engine must pass
    // a valid pointer.
    backends.create_primary = [](std::string* e) -> std::unique_ptr<PrimaryOcr> {
        *e = "Tesseract only";
        return nullptr;
    };
    return backends;
}

// Draws a known phrase on a plain boxed strip and reads it back. The text comes out right only if
// Tesseract can load the languages the engine has chosen, so this checks folder and language
// settings together.
std::string read_english(OCREngine& ocr) {
    tolvaro::bench::ensure_gui_application();
    tolvaro::bench::StripStyle style;
    style.background = tolvaro::bench::StripBackground::plain;
    style.boxed = true;
    style.outline = 0;
    cv::Mat img = tolvaro::bench::render_strip({"Still reading English"}, style);
    return ocr.extract_with_tesseract(img, tolvaro::capture::ScreenCapture::preprocess_image);
}

}  // namespace

TEST(EngineLanguagePacks, WithoutTesseractNothingIsExaminedOrCreated) {
    const fs::path home = make_temp_dir("tolvaro-packs");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // Copied into a string, because the pointer from getenv() may no longer be valid once PATH is
    // changed.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);  // no Tesseract on the search path
    // The search for the program has to happen inside this constructor: PATH is put back straight
    // afterwards, and the engine must still report Tesseract as unavailable.
    OCREngine ocr("auto-detect", "eng+deu", tesseract_only());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(ocr.tesseract_available());
    // A progress call would mean that a download was tried, so the callback fails the test if it
    // is reached.
    EXPECT_TRUE(ocr.ensure_languages_installed([](const std::string&, bool) { FAIL(); }).empty());
    EXPECT_FALSE(fs::exists(home / "Tolvaro" / "tessdata"));
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6");
}

// The real Tesseract over an installed folder holding eng alone: offline it
// keeps reading English from there; with deu downloaded it reads the user's
// folder, eng linked in, and both languages load.
TEST(EngineLanguagePacks, InstalledAndDownloadedPacksReadTogether) {
    const fs::path root = make_temp_dir("tolvaro-packs");
    const fs::path system = root / "system", user = root / "user" / "tessdata";
    fs::create_directories(system);
    // A real pack and not filler bytes, since Tesseract has to load it and read English with it.
    fs::copy_file(SYSTEM_TESSDATA / "eng.traineddata", system / "eng.traineddata");
    const fs::path tesseract = tesseract_reading(system, root);
    const std::string deu = read_file(SYSTEM_TESSDATA / "deu.traineddata");
    // The handler holds this by reference, so setting it to true later makes deu available without
    // a new handler.
    bool online = false;
    StubHttpServer host([&](const StubRequest& r) {
        if (online && r.path == PACK_PATH + "deu.traineddata") return StubResponse{200, {}, deu, 0};
        return StubResponse{404, {}, "Not Found", 0};
    });
    ::setenv("TOLVARO_TESSDATA_URL", host.base_url().c_str(), 1);
    OcrBackends backends = tesseract_only();
    backends.create_pack_manager = [&](std::optional<std::string> cmd) {
        return std::make_unique<LanguagePackManager>(cmd, user);  // the folder found from the program
    };

    OCREngine ocr(tesseract.string(), "eng+deu+jpn", backends);
    // deu and jpn both get a 404; eng is installed and is not among the results.
    EXPECT_EQ(ocr.ensure_languages_installed().size(), 2u);
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6");
    // The engine was asked for eng+deu+jpn but passes on what can be loaded, which at this point
    // is eng.
    EXPECT_EQ(ocr.lang(), "eng");  // no pass fails on the packs that are missing
    EXPECT_EQ(read_english(ocr), "Still reading English");

    online = true;
    // A user request, because the failures of a moment ago would hold back an ordinary start for a
    // day.
    auto results = ocr.ensure_languages_installed({}, InstallTrigger::user_request);
    EXPECT_EQ(results, (InstallResults{{"deu", true}, {"jpn", false, PackFailure::server}}));
    // The folder is put in quotes so that a path with spaces stays one argument.
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6 --tessdata-dir \"" + user.string() + "\"");
    EXPECT_EQ(ocr.lang(), "eng+deu");
    EXPECT_EQ(read_english(ocr), "Still reading English");
    // eng was not downloaded again: it is linked from the installed folder, so one --tessdata-dir
    // serves both languages.
    EXPECT_TRUE(fs::is_symlink(user / "eng.traineddata"));

    // A later start: the option is there once, not repeated.
    ocr.ensure_languages_installed();
    EXPECT_EQ(ocr.custom_config(), "--oem 3 --psm 6 --tessdata-dir \"" + user.string() + "\"");
}

// Run as root here: Tesseract's folder is writable, and still nothing goes
// there or anywhere but the user-data folder.
TEST(EngineLanguagePacks, WhoeverRunsTheEngineWritesOnlyTheUserDataFolder) {
    const fs::path root = make_temp_dir("tolvaro-packs");
    const fs::path system = root / "system", home = root / "home", work = root / "work";
    for (const auto& dir : {system, home, work}) fs::create_directories(dir);
    fs::copy_file(SYSTEM_TESSDATA / "eng.traineddata", system / "eng.traineddata");
    const fs::path tesseract = tesseract_reading(system, root);
    StubHttpServer host([](const StubRequest& r) {
        // Both packs get the same filler. Tesseract is not asked to read with them here; what
        // counts is where the files end up.
        if (r.path.ends_with("/spa.traineddata") || r.path.ends_with("/ita.traineddata"))
            return StubResponse{200, {}, pack_bytes("spa"), 0};
        return StubResponse{404, {}, "Not Found", 0};
    });
    ::setenv("TOLVARO_TESSDATA_URL", host.base_url().c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const fs::path cwd = fs::current_path();
    // An empty working folder, so a file written under a relative path would show up in it.
    fs::current_path(work);
    const auto system_before = snapshot(system);
    // Recorded for the failure message below, to tell a folder that was left alone from one that
    // could not have been written anyway.
    const bool installed_writable = ::access(SYSTEM_TESSDATA.c_str(), W_OK) == 0;

    {
        // Both engines live in this inner block and are destroyed before the folders are compared,
        // so whatever they write on closing is included.
        OCREngine ocr(tesseract.string(), "eng+spa+jpn", tesseract_only());
        EXPECT_EQ(ocr.ensure_languages_installed().size(), 2u);
        // Tesseract's real folder too, when the program is found as installed.
        OCREngine installed("auto-detect", "eng+ita", tesseract_only());
        EXPECT_EQ(installed.ensure_languages_installed(), (InstallResults{{"ita", true}}));
    }
    // Put back before the checks, as the working folder belongs to the whole process and later
    // tests would inherit it.
    fs::current_path(cwd);

    EXPECT_EQ(snapshot(system), system_before);
    EXPECT_FALSE(fs::exists(SYSTEM_TESSDATA / "ita.traineddata")) << "root: " << installed_writable;
    EXPECT_FALSE(fs::exists(SYSTEM_TESSDATA / "ita.traineddata.part"));
    EXPECT_TRUE(files_below(work).empty());
    // The second engine's list had no failure: the first one's record went with it.
    EXPECT_EQ(files_below(home), (std::vector<std::string>{
                                     ".local/share/Tolvaro/tessdata/eng.traineddata",
                                     ".local/share/Tolvaro/tessdata/ita.traineddata",
                                     ".local/share/Tolvaro/tessdata/spa.traineddata",
                                 }));
}
