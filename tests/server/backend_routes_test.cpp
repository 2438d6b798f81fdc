// GET/POST /api/backend and the session that follows the choice, on the real
// executable against the backend stand-in (node over PostgreSQL): a project
// with the schema, the same cluster's database without it, and a wrong key.
#include "server/server_harness.hpp"
#include "support/service_standins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using nlohmann::json;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackendRoutes : public ::testing::Test {
protected:
    // An early return leaves `bare` null instead of reporting anything. SetUp() then fails each
    // test with a message.
    static void SetUpTestSuite() {
        project = std::make_unique<BackendStandin>();
        if (!project->ok()) return;
        // A second database of the same cluster where the schema was never applied.
        std::string url = project->banner()["database_url"].get<std::string>();
        // ON_ERROR_STOP and the exit status turn an SQL error into a visible failure. The
        // statement is sent alone because PostgreSQL does not create a database inside a
        // transaction block.
        ChildProcess psql({TOLVARO_PSQL, url, "-q", "-v", "ON_ERROR_STOP=1", "-c", "create database bare"});
        if (psql.wait(std::chrono::seconds(60)) != 0) return;
        std::string bare_url = url;
        // The pattern is 10 characters long and includes the question mark, so only the database
        // name changes: ".../postgres?x" becomes ".../bare?x" and the parameters stay. The address
        // must contain the pattern, or replace() throws.
        bare_url.replace(bare_url.find("/postgres?"), 10, "/bare?");
        bare = std::make_unique<BackendStandin>(std::vector<std::string>{"--database-url", bare_url, "--no-schema"});
    }
    static void TearDownTestSuite() {
        // `bare` uses a database in the cluster of `project`, so it has to end first.
        bare.reset();
        project.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(project->ok()) << project->output();
        ASSERT_TRUE(bare && bare->ok()) << "the stand-in without the schema did not start";
        data = fs::path(make_temp_dir("tolvaro-backend-data"));
        // Created ahead of the server so that a test can place a backend.json there before the
        // start.
        fs::create_directories(data / "Tolvaro");
    }
    void TearDown() override {
        // The server must be gone before its data folder is removed, or it could still write
        // there.
        server.process().terminate();
        std::error_code ec;
        fs::remove_all(data, ec);
    }

    // The server keeps backend.json under `data`, where backend_file() looks. A second start() in
    // the same test uses the same folder and so finds the earlier choice.
    bool start() {
        // Private user data, and no deployment project: the default is local.
        return server.start({{"XDG_DATA_HOME", data.string()},
                             {"-APPDATA", ""},
                             {"-SUPABASE_URL", ""},
                             {"-SUPABASE_ANON_KEY", ""}});
    }
    RawReply post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {}) {
        return raw_exchange(make_request("POST", path, headers, body));
    }
    RawReply choose(const json& choice) { return post("/api/backend", choice.dump()); }
    json get_json(const std::string& path) { return json::parse(raw_exchange(make_request("GET", path)).body); }
    // The slash is added on purpose: replies, the file and the session are all expected without
    // it, so each accepted choice also exercises the tidying.
    json cloud(const BackendStandin& at, const std::string& key) {
        return {{"mode", "cloud"}, {"url", at.url() + "/"}, {"anon_key", key}};
    }
    fs::path backend_file() const { return data / "Tolvaro" / "backend.json"; }

    static std::unique_ptr<BackendStandin> project, bare;
    fs::path data;
    ServerUnderTest server;
};

std::unique_ptr<BackendStandin> BackendRoutes::project, BackendRoutes::bare;

}  // namespace

// In local mode the engine gets the default local user's session.
void expect_local_session(const json& session) {
    EXPECT_EQ(session.value("backend", ""), "local") << session;
    // The test cannot know the token in advance, so it asks only for a non-empty string. The type
    // is tested first because get() would throw on a null.
    EXPECT_TRUE(session["access_token"].is_string() && !session["access_token"].get<std::string>().empty()) << session;
    EXPECT_TRUE(session["user_id"].is_string() && !session["user_id"].get<std::string>().empty()) << session;
}

TEST_F(BackendRoutes, TheCloudIsCheckedKeptAndNamedInTheSession) {
    ASSERT_TRUE(start()) << server.output();
    const json local = {{"mode", "local"}};
    EXPECT_EQ(get_json("/api/backend"), local);
    expect_local_session(get_json("/api/session"));

    // One extra character on the right key: the project and its tables are fine, so only the key
    // can be refused.
    RawReply wrong_key = choose(cloud(*project, project->anon_key() + "x"));
    EXPECT_EQ(wrong_key.status, 422) << wrong_key.body;
    json refused = json::parse(wrong_key.body);
    EXPECT_EQ(refused["status"], "error");
    EXPECT_NE(refused["message"].get<std::string>().find("anahtar"), std::string::npos) << wrong_key.body;
    RawReply no_schema = choose(cloud(*bare, bare->anon_key()));
    EXPECT_EQ(no_schema.status, 422) << no_schema.body;
    EXPECT_NE(json::parse(no_schema.body)["message"].get<std::string>().find("\"words\" tablosu yok"), std::string::npos)
        << no_schema.body;
    EXPECT_EQ(get_json("/api/backend"), local);
    EXPECT_FALSE(fs::exists(backend_file()));

    const json chosen = {{"mode", "cloud"}, {"url", project->url()}, {"anon_key", project->anon_key()}};
    RawReply accepted = choose(cloud(*project, project->anon_key()));
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    // The reply is the stored choice plus a status. The GET reply and the file hold the choice
    // without it.
    json success = chosen;
    success["status"] = "success";
    EXPECT_EQ(json::parse(accepted.body), success);
    EXPECT_EQ(get_json("/api/backend"), chosen);
    EXPECT_EQ(json::parse(read_text(backend_file())), chosen);
    EXPECT_EQ(fs::status(backend_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_EQ(post("/api/session", R"({"access_token": "tok", "user_id": "u1"})").status, 200);
    // The client posted only the token and the user. The other three fields come from the choice
    // in force, which tells the engine where the token belongs.
    const json cloud_session = {{"access_token", "tok"}, {"user_id", "u1"}, {"backend", "cloud"},
                                {"backend_url", project->url()}, {"anon_key", project->anon_key()}};
    EXPECT_EQ(get_json("/api/session"), cloud_session);

    // A refused change keeps the choice and the session made under it.
    EXPECT_EQ(choose(cloud(*bare, bare->anon_key())).status, 422);
    // 400 is given for the address itself, before any project is asked; the 422 above needed an
    // answer from one.
    EXPECT_EQ(choose(json{{"mode", "cloud"}, {"url", "ftp://x"}, {"anon_key", "k"}}).status, 400);
    EXPECT_EQ(get_json("/api/session"), cloud_session);
    EXPECT_EQ(json::parse(read_text(backend_file())), chosen);

    // Kept across a restart.
    server.process().terminate();
    ASSERT_TRUE(start()) << server.output();
    EXPECT_EQ(get_json("/api/backend"), chosen);

    // Pushed again after the restart, so that there is a cloud session for the switch to local to
    // drop.
    ASSERT_TRUE(post("/api/session", R"({"access_token": "tok", "user_id": "u1"})").status == 200);
    RawReply back = choose(local);
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(json::parse(back.body), json::parse(R"({"status":"success","mode":"local"})"));
    expect_local_session(get_json("/api/session"));
    // Back to the same cloud: the session pushed for it before is gone with the switch.
    ASSERT_EQ(choose(cloud(*project, project->anon_key())).status, 200);
    // Passes for a null token as well as for an absent field, because operator[] on this temporary
    // adds a missing key as null.
    EXPECT_EQ(get_json("/api/session")["access_token"], nullptr);
    EXPECT_EQ(server.output().find(project->anon_key()), std::string::npos) << "the key reached the log";
}

TEST_F(BackendRoutes, ADamagedFileIsKeptAsideAndBadRequestsChangeNothing) {
    const std::string damaged = R"({"mode": "cloud", "url": "https://one.exam)";
    // Must happen before start(), since the file is read at startup. The stream closes at the end
    // of the statement, so the server finds the whole text.
    std::ofstream(backend_file(), std::ios::binary) << damaged;
    ASSERT_TRUE(start()) << server.output();
    EXPECT_EQ(get_json("/api/backend"), json({{"mode", "local"}}));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(data / "Tolvaro")) {
        if (!entry.path().filename().string().starts_with("backend.json.corrupt-")) continue;
        ++kept;
        EXPECT_EQ(read_text(entry.path()), damaged);
    }
    EXPECT_EQ(kept, 1);
    EXPECT_FALSE(fs::exists(backend_file()));
    EXPECT_NE(server.output().find("Sözlük seçimi dosyası bozuk"), std::string::npos) << server.output();

    struct Case {
        std::string body;
        std::vector<std::string> headers;
        int status;
    };
    // The last two bodies are valid choices of local. The foreign Origin and the size of more than
    // 70,000 bytes are what refuse them, not their content.
    const std::vector<Case> cases = {
        {"not json", {}, 400},
        {"[\"local\"]", {}, 400},
        {R"({"mode":"local"})", {"Origin: http://evil.example"}, 403},
        {R"({"mode":"local","pad":")" + std::string(70'000, 'x') + "\"}", {}, 413},
    };
    for (const Case& c : cases) {
        RawReply reply = post("/api/backend", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
        if (c.status == 400) {
            EXPECT_EQ(json::parse(reply.body)["status"], "error");
        }
    }
    // Any of the "local" requests would have written this file if it had been carried out.
    EXPECT_FALSE(fs::exists(backend_file()));
    // Written out by hand because the Host header itself is under test: a request that names
    // another host is refused for reading and for choosing alike.
    EXPECT_EQ(raw_exchange("GET /api/backend HTTP/1.1\r\nHost: evil.example:5000\r\n\r\n").status, 403);
    EXPECT_EQ(raw_exchange("POST /api/backend HTTP/1.1\r\nHost: evil.example:5000\r\n\r\n").status, 403);
}
