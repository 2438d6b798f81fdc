// The backend choice in-process: the cloud project's check against loopback
// stand-ins speaking the backend's wire format, the parsing of a choice, and
// backend.json (kept on failure, written whole, a damaged one set aside).
#include "roles/server/backend_choice.hpp"

#include "support/log_capture.hpp"
#include "support/refusing_port.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvaro;
using namespace tolvaro::server;
using namespace tolvaro::testing;
using nlohmann::json;

namespace {

// The tests search messages for this text and expect not to find it, so it has to stay long and
// distinctive. A key such as "k" could match an ordinary word.
const std::string KEY = "eyJhbGciOiJIUzI1NiJ9.public-anon.key";

// A PostgREST error body.
std::string pg_error(const std::string& code, const std::string& message) {
    return json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}.dump();
}

// The address is stored exactly as given. A test that expects a tidied choice must therefore pass
// the tidied form, without the trailing slash.
Backend cloud_at(const std::string& url, const std::string& key = KEY) {
    return Backend{Backend::Mode::cloud, url, key};
}

// Binary mode keeps line endings untouched, so contents can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs. An existing file is truncated first.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Matches the prefix only, because BackendChoice picks the rest of the name. The order of the
// result is whatever the directory iteration gives.
std::vector<fs::path> corrupt_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("backend.json.corrupt-")) out.push_back(entry.path());
    return out;
}

}  // namespace

// What a project answers for one table decides; the first refusal ends the
// check and names its reason.
TEST(ProjectCheck, AcceptsOnlyAProjectWithEveryTableAndTheRightKey) {
    // `status` and `body` are the answer for `refused_table`, while the other tables get 200 with
    // an empty list. `want_status` and `want` describe what check_project makes of it.
    struct Case {
        const char* what;
        std::string refused_table;  // "" : every table answers as the backend does
        int status;
        std::string body;
        int want_status;     // of the outcome
        std::string want;    // in the message
    };
    // The HTTP status alone does not decide. A 401 with code 42501 is accepted, because the key
    // was recognised and only the rights are missing, while a 401 with PGRST301 is refused. A 200
    // that carries a web page is refused as well.
    const std::vector<Case> cases = {
        {"all tables readable", "", 200, "[]", 200, ""},
        // The schema grants its tables to signed-in users only.
        {"permission denied for anon", "words", 401, pg_error("42501", "permission denied for table words"), 200, ""},
        {"gateway refuses the key", "words", 401, R"({"message":"Invalid API key"})", 422, "anahtar"},
        {"key of another project", "words", 401, pg_error("PGRST301", "No suitable key or wrong key type"), 422,
         "anahtar"},
        {"table missing (PGRST205)", "word_reviews", 404,
         pg_error("PGRST205", "Could not find the table 'public.word_reviews' in the schema cache"), 422,
         "\"word_reviews\" tablosu yok"},
        {"table missing (42P01)", "review_settings", 404, pg_error("42P01", "relation \"review_settings\" does not exist"),
         422, "backend/schema.sql"},
        {"no REST interface", "words", 404, R"({"message":"no Route matched with those values"})", 422,
         "Supabase projesi gibi"},
        {"a web page", "words", 200, "<!doctype html><p>hello</p>", 422, "Supabase projesi gibi"},
        {"server error", "review_log", 500, pg_error("XX000", "boom"), 502, "HTTP 500"},
    };
    for (const Case& c : cases) {
        StubHttpServer project([&](const StubRequest& r) {
            if (c.refused_table.empty() || r.path == "/rest/v1/" + c.refused_table) return StubResponse::json(c.status, c.body);
            return StubResponse::json(200, "[]");
        });
        LogCapture logs;
        BackendOutcome outcome = check_project(cloud_at(project.base_url()));
        EXPECT_EQ(outcome.status, c.want_status) << c.what << ": " << outcome.message;
        EXPECT_NE(outcome.message.find(c.want), std::string::npos) << c.what << ": " << outcome.message;
        // The message may be shown to a user, so it must not quote the key in any outcome.
        EXPECT_EQ(outcome.message.find(KEY), std::string::npos) << c.what;
        const auto requests = project.requests();
        // Without this, an empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(requests.empty()) << c.what;
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.headers.at("apikey"), KEY);
            // `limit=0` asks for no rows, so the check learns whether a table can be read without
            // fetching its data.
            EXPECT_EQ(r.query, "select=*&limit=0");
        }
        // The number of requests is fixed only for an accepted project. In the 42501 case "words"
        // answers 401, yet the remaining tables must still be asked. A refusal may end the check
        // earlier.
        if (c.want_status == 200) {
            EXPECT_EQ(requests.size(), PROJECT_TABLES.size()) << c.what;
        }
    }
}

// The status separates two kinds of failure. 502 stands for a project that gave no usable answer
// (unreachable, oversized, or HTTP 500 in the test above), and 422 for one that answered but
// cannot be used as it is, which includes a redirect.
TEST(ProjectCheck, UnreachableRedirectedAndOversizedProjectsAreRefused) {
    RefusingPort down;
    BackendOutcome unreachable = check_project(cloud_at(down.url()));
    EXPECT_EQ(unreachable.status, 502);
    EXPECT_NE(unreachable.message.find("Projeye ulaşılamadı (" + down.url() + ")"), std::string::npos)
        << unreachable.message;

    // The key is sent nowhere but the address the user gave.
    StubHttpServer elsewhere([](const StubRequest&) { return StubResponse::json(200, "[]"); });
    StubHttpServer moved([&](const StubRequest&) {
        StubResponse r = StubResponse::json(302, "");
        // The target carries the key in its query, so a message that quoted the Location header
        // would be caught by the search for KEY below.
        r.headers.emplace_back("Location", elsewhere.base_url() + "/rest/v1/words?apikey=" + KEY);
        return r;
    });
    BackendOutcome redirected = check_project(cloud_at(moved.base_url()));
    EXPECT_EQ(redirected.status, 422);
    EXPECT_NE(redirected.message.find("yönlendiriyor"), std::string::npos) << redirected.message;
    EXPECT_EQ(redirected.message.find(KEY), std::string::npos) << redirected.message;
    // `elsewhere` would answer each table with a valid empty list, so a followed redirect could
    // look like a good project. Zero requests shows that it was not followed.
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // The body is 200,002 bytes: two brackets around 200,000 spaces. It is still a valid empty
    // JSON array, so only its size can be the reason for the refusal.
    StubHttpServer huge([](const StubRequest&) { return StubResponse::json(200, "[" + std::string(200'000, ' ') + "]"); });
    BackendOutcome oversized = check_project(cloud_at(huge.base_url()));
    EXPECT_EQ(oversized.status, 502);
    EXPECT_NE(oversized.message.find("çok büyük"), std::string::npos) << oversized.message;
}

TEST(BackendFromJson, TidiesTheAddressAndRefusesWhatCannotBeAProject) {
    // An empty `want` means the request must be refused, and only then is `failure` searched for
    // in the message.
    struct Case {
        json request;
        std::optional<Backend> want;
        std::string failure;  // in the message when refused
    };
    const std::vector<Case> cases = {
        {{{"mode", "local"}, {"url", "ignored"}}, Backend{}, ""},
        {{{"mode", "cloud"}, {"url", " HTTPS://Abcd.Supabase.co/ "}, {"anon_key", " k.e.y\n"}},
         cloud_at("https://abcd.supabase.co", "k.e.y"), ""},
        {{{"mode", "cloud"}, {"url", "https://abcd.supabase.co/rest/v1/"}, {"anon_key", "k"}},
         cloud_at("https://abcd.supabase.co", "k"), ""},
        {{{"mode", "cloud"}, {"url", "http://127.0.0.1:54321/base/"}, {"anon_key", "k"}},
         cloud_at("http://127.0.0.1:54321/base", "k"), ""},
        {{{"mode", "Cloud"}}, std::nullopt, "\"mode\""},
        {json::array({"cloud"}), std::nullopt, "\"mode\""},
        {{{"mode", "cloud"}, {"anon_key", "k"}}, std::nullopt, "adresi boş"},
        {{{"mode", "cloud"}, {"url", 5}, {"anon_key", "k"}}, std::nullopt, "adresi boş"},
        {{{"mode", "cloud"}, {"url", "ftp://abcd.supabase.co"}, {"anon_key", "k"}}, std::nullopt, "http://"},
        {{{"mode", "cloud"}, {"url", "file:///etc/passwd"}, {"anon_key", "k"}}, std::nullopt, "http://"},
        {{{"mode", "cloud"}, {"url", "abcd.supabase.co"}, {"anon_key", "k"}}, std::nullopt, "http://"},
        {{{"mode", "cloud"}, {"url", "https://user:pw@abcd.supabase.co"}, {"anon_key", "k"}}, std::nullopt, "kök adresi"},
        {{{"mode", "cloud"}, {"url", "https://abcd.supabase.co/?x=1"}, {"anon_key", "k"}}, std::nullopt, "kök adresi"},
        {{{"mode", "cloud"}, {"url", "https://"}, {"anon_key", "k"}}, std::nullopt, "kök adresi"},
        {{{"mode", "cloud"}, {"url", "https://ab cd.co"}, {"anon_key", "k"}}, std::nullopt, "geçersiz"},
        {{{"mode", "cloud"}, {"url", "https://" + std::string(3000, 'a') + ".co"}, {"anon_key", "k"}}, std::nullopt,
         "çok uzun"},
        {{{"mode", "cloud"}, {"url", "https://abcd.supabase.co"}}, std::nullopt, "anahtarı boş"},
        {{{"mode", "cloud"}, {"url", "https://abcd.supabase.co"}, {"anon_key", "k\r\nX-Evil: 1"}}, std::nullopt,
         "Anahtarda"},
        {{{"mode", "cloud"}, {"url", "https://abcd.supabase.co"}, {"anon_key", std::string(5000, 'k')}}, std::nullopt,
         "çok uzun"},
    };
    for (const Case& c : cases) {
        std::string failure;
        std::optional<Backend> got = backend_from_json(c.request, failure);
        // One comparison covers both outcomes: two empty optionals are equal, and an empty one
        // never equals a filled one.
        EXPECT_EQ(got, c.want) << c.request.dump();
        if (!c.want) {
            EXPECT_NE(failure.find(c.failure), std::string::npos) << c.request.dump() << ": " << failure;
        }
    }
}

TEST(DeploymentBackend, IsTheCloudOnlyWithBothValues) {
    // The slash at the end is there to be dropped: values from the environment are tidied like
    // those from a request.
    set_env("SUPABASE_URL", "https://shipped.example/");
    set_env("SUPABASE_ANON_KEY", "shipped-key");
    EXPECT_EQ(deployment_backend(), cloud_at("https://shipped.example", "shipped-key"));
    unset_env("SUPABASE_ANON_KEY");
    // Taken while the address is still set, but compared only after the possible skip, since a
    // build's own values could fill in the missing key.
    Backend without_key = deployment_backend();
    unset_env("SUPABASE_URL");
    // A build that carries its own values would answer them here.
    if (!deployment_backend().url.empty()) GTEST_SKIP() << "this build carries a backend project";
    EXPECT_EQ(without_key, Backend{});
}

// Each test gets its own folder, so files left by one test cannot change what another reads or
// counts. `checked` records the projects handed to the check, and `check_answer` is what the check
// replies.
class BackendFile : public ::testing::Test {
protected:
    void SetUp() override { folder = fs::path(utf8_path(make_temp_dir("tolvaro-backend-choice"))); }
    void TearDown() override {
        // The overload with an error code does not throw when the removal fails, so cleaning up
        // cannot fail a test.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Each call builds a new object on the same folder, which stands for a restart: only the file
    // connects it with an earlier one. The check captures `this`, so a test can change
    // `check_answer` after this call and the next choose() sees it. The object must not outlive
    // the fixture.
    BackendChoice make() {
        return BackendChoice(folder, "", [] { return Backend{}; }, [this](const Backend& cloud) {
            checked.push_back(cloud);
            return check_answer;
        });
    }
    json cloud_request(const std::string& url) { return {{"mode", "cloud"}, {"url", url}, {"anon_key", KEY}}; }
    fs::path file() const { return folder / BACKEND_FILE_NAME; }

    fs::path folder;
    std::vector<Backend> checked;
    // A default outcome counts as success, so choices of a cloud project pass until a test sets
    // something else.
    BackendOutcome check_answer;
};

TEST_F(BackendFile, AChoiceIsCheckedWrittenForTheOwnerAndReadAtTheNextStart) {
    BackendChoice choice = make();
    EXPECT_EQ(choice.current(), Backend{});
    EXPECT_FALSE(fs::exists(file()));  // nothing chosen, nothing written

    ASSERT_TRUE(choice.choose(cloud_request("https://one.example")).ok());
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], cloud_at("https://one.example"));
    EXPECT_EQ(choice.current(), cloud_at("https://one.example"));
    EXPECT_EQ(json::parse(read_text(file())), json({{"mode", "cloud"}, {"url", "https://one.example"}, {"anon_key", KEY}}));
#ifndef _WIN32
    // The file holds the key, so the mode must be exactly read and write for the owner. Masking
    // with `perms::all` leaves special bits out of the comparison.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(make().current(), cloud_at("https://one.example"));

    // Refused: the old choice and its file stay as they were.
    const std::string before = read_text(file());
    // The 422 below comes from this answer. The 400 comes from parsing: "nowhere" is refused
    // before the check is called.
    check_answer = {422, "Projede \"words\" tablosu yok"};
    EXPECT_EQ(choice.choose(cloud_request("https://two.example")).status, 422);
    EXPECT_EQ(choice.choose(json{{"mode", "nowhere"}}).status, 400);
    EXPECT_EQ(choice.current(), cloud_at("https://one.example"));
    EXPECT_EQ(read_text(file()), before);

    // Local needs no check; only the one file remains (no temporaries).
    ASSERT_TRUE(choice.choose(json{{"mode", "local"}}).ok());
    // The two entries are one.example and two.example; neither "nowhere" nor "local" reached the
    // check.
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_EQ(json::parse(read_text(file())), json({{"mode", "local"}}));
    EXPECT_EQ(make().current(), Backend{});
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(BackendFile, AFailedWriteKeepsTheOldChoice) {
    BackendChoice choice = make();
    ASSERT_TRUE(choice.choose(cloud_request("https://one.example")).ok());
    fs::remove(file());
    // A directory under this name stops the rename for root too, which permission bits would not.
    fs::create_directory(file());  // the rename over it fails
    BackendOutcome outcome = choice.choose(json{{"mode", "local"}});
    EXPECT_EQ(outcome.status, 500);
    EXPECT_NE(outcome.message.find("Seçim kaydedilemedi"), std::string::npos) << outcome.message;
    // The choice in memory may change only once the file is in place. Otherwise the running server
    // and its next start would disagree.
    EXPECT_EQ(choice.current(), cloud_at("https://one.example"));

    // There is no folder to write to. Choosing local involves no project check, so the 500 can
    // only come from the failed save.
    BackendChoice homeless(std::nullopt, "cannot create /x", [] { return Backend{}; });
    EXPECT_EQ(homeless.choose(json{{"mode", "local"}}).status, 500);
}

TEST_F(BackendFile, ADamagedFileIsKeptAsideWithAWarningAndTheDefaultHolds) {
    // The last text is valid JSON with a valid mode. Its padding alone has MAX_BACKEND_FILE_BYTES
    // characters, so the whole text exceeds the limit and is refused for its size.
    const std::vector<std::string> damaged = {
        "",
        "{\"mode\": \"cloud\", \"url\": \"https://one.exa",  // cut short
        "[\"cloud\"]",
        R"({"mode":"elsewhere"})",
        R"({"mode":"cloud","url":"https://one.example"})",  // no key
        R"({"mode":"cloud","url":"ftp://one.example","anon_key":"k"})",
        "{\"mode\":\"local\",\"pad\":\"" + std::string(MAX_BACKEND_FILE_BYTES, 'x') + "\"}",
    };
    for (const std::string& text : damaged) {
        // Clears the copy of the previous round, so that the count of one below refers to this
        // text alone.
        for (const auto& old : corrupt_copies(folder)) fs::remove(old);
        write_text(file(), text);
        LogCapture logs;
        // The default is a cloud project here, so the padded text, which says local, would show at
        // once if it were accepted.
        BackendChoice choice(folder, "", [] { return cloud_at("https://shipped.example", "shipped"); });
        EXPECT_EQ(choice.current(), cloud_at("https://shipped.example", "shipped")) << text.substr(0, 60);
        EXPECT_FALSE(fs::exists(file())) << text.substr(0, 60);
        auto kept = corrupt_copies(folder);
        ASSERT_EQ(kept.size(), 1u) << text.substr(0, 60);
        EXPECT_EQ(read_text(kept[0]), text);
        EXPECT_EQ(logs.count("Sözlük seçimi dosyası bozuk", static_cast<int>(logging::Level::warning)), 1);
        EXPECT_EQ(logs.count(utf8_string(kept[0])), 1);
    }
    // A second damaged file never replaces the first one kept.
    write_text(file(), "again");
    BackendChoice again(folder, "", [] { return Backend{}; });
    write_text(file(), "and again");
    // The last round of the loop left one copy, "again" made the second and "and again" the third.
    // Copies made right after one another therefore need different names.
    BackendChoice third(folder, "", [] { return Backend{}; });
    EXPECT_EQ(corrupt_copies(folder).size(), 3u);
}
