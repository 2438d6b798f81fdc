// Only processes of the user who runs the server may use its API: clients run
// as another user (a child that changes its uid; the suite runs as root) get
// 403 and nothing else, while the same user's other processes are served.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* OTHER_UID = "65534";  // nobody
const std::string PUSHED_SESSION = R"({"access_token": "secret-token", "user_id": "owner"})";

struct PeerReply {
    int status = 0;
    std::string body;
};

// One request from a process of its own, as `uid` when given.
PeerReply peer_request(const std::string& uid, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    std::string log = make_temp_dir("tolvaro-peer") + "/out";
    std::vector<std::string> argv{bin_path("tolvaro-test-peer-client")};
    if (!uid.empty()) argv.insert(argv.end(), {"--uid", uid});
    argv.insert(argv.end(), {"request", method, path});
    if (!body.empty()) argv.push_back(body);
    ChildProcess client(argv, {}, "", log);
    EXPECT_EQ(client.wait(30s), 0) << read_file(log);
    std::string out = read_file(log);
    fs::remove_all(fs::path(log).parent_path());
    std::size_t line_end = out.find('\n');
    if (line_end == std::string::npos) return {};
    return {std::atoi(out.c_str()), out.substr(line_end + 1)};
}

struct ApiCase {
    std::string method, path, body;
};
const ApiCase API_CASES[] = {
    {"GET", "/api/session", ""},
    {"POST", "/api/session", R"({"access_token": "stolen", "user_id": "intruder"})"},
    {"GET", "/api/identity", ""},
    {"POST", "/api/launch-capture", "{}"},
};

class ServerPeers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the suite changes users, so it runs as root"; }
    ServerUnderTest server;
};

// The deployment's own project: the server then hands out the pushed session.
const std::map<std::string, std::string> CLOUD = {{"SUPABASE_URL", "http://127.0.0.1:9"},
                                                  {"SUPABASE_ANON_KEY", "anon-key"}};

// The pushed fields of a session reply.
std::string pushed_fields(const std::string& body) {
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object()) return body;
    return nlohmann::json{{"access_token", reply.value("access_token", nlohmann::json())},
                          {"user_id", reply.value("user_id", nlohmann::json())}}
        .dump();
}

TEST_F(ServerPeers, AnotherUsersRequestsAreRefusedAndChangeNothing) {
    ASSERT_TRUE(server.start(CLOUD)) << server.output();
    ASSERT_EQ(raw_exchange(make_request("POST", "/api/session", {}, PUSHED_SESSION)).status, 200);

    for (const auto& c : API_CASES) {
        SCOPED_TRACE(c.method + " " + c.path);
        PeerReply reply = peer_request(OTHER_UID, c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body.find("secret-token"), std::string::npos);
    }
    // The static files are public.
    EXPECT_EQ(peer_request(OTHER_UID, "GET", "/index.html").status, 200);

    // Another process of the same user is served, and sees the session untouched.
    PeerReply same = peer_request("", "GET", "/api/session");
    EXPECT_EQ(same.status, 200);
    EXPECT_EQ(pushed_fields(same.body), pushed_fields(PUSHED_SESSION));
    EXPECT_EQ(peer_request("", "GET", "/api/identity").body, R"({"app": "tolvaro", "role": "server"})");
    EXPECT_TRUE(server.process().running());
}

TEST_F(ServerPeers, ServerOfAnUnprivilegedUserServesThatUserOnly) {
    // The server as nobody in a folder nobody may use: root is the other user now.
    fs::path home = server.root() / "home";
    fs::create_directories(home);
    ::chown(home.c_str(), 65534, 65534);
    server.run_through({bin_path("tolvaro-test-peer-client"), "--uid", OTHER_UID, "exec"});
    ASSERT_TRUE(server.start({{"HOME", home.string()},
                              {"XDG_DATA_HOME", (home / "data").string()},
                              {"XDG_CONFIG_HOME", (home / "config").string()},
                              {"SUPABASE_URL", CLOUD.at("SUPABASE_URL")},
                              {"SUPABASE_ANON_KEY", CLOUD.at("SUPABASE_ANON_KEY")}}))
        << server.output();

    PeerReply own = peer_request(OTHER_UID, "POST", "/api/session", PUSHED_SESSION);
    EXPECT_EQ(own.status, 200) << own.body;
    for (const auto& c : API_CASES) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(peer_request("", c.method, c.path, c.body).status, 403);
        EXPECT_EQ(raw_exchange(make_request(c.method, c.path, {}, c.body)).status, 403);
    }
    PeerReply after = peer_request(OTHER_UID, "GET", "/api/session");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(pushed_fields(after.body), pushed_fields(PUSHED_SESSION));
}

}  // namespace
