#pragma once

// The routes suites' running server: a private root with the web app's files
// and a secret outside it, and request helpers.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using nlohmann::json;

namespace server_routes_test {

inline const std::string ALLOWED_ORIGIN = "Origin: http://localhost:5000";
inline const std::string FOREIGN_ORIGIN = "Origin: http://evil.example";
// The deployment's own project: the server then hands out pushed sessions.
inline const std::map<std::string, std::string> CLOUD_DEPLOYMENT = {
    {"SUPABASE_URL", "http://127.0.0.1:9"}, {"SUPABASE_ANON_KEY", "anon-key"}};
// What the session reply adds to the pushed fields for that project.
inline const std::string CLOUD_FIELDS = R"(, "backend": "cloud", "backend_url": "http://127.0.0.1:9", "anon_key": "anon-key")";
// A pushed session as GET /api/session answers it; `fields` without braces.
inline std::string cloud_session(const std::string& fields) { return "{" + fields + CLOUD_FIELDS + "}"; }

class ServerRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        server.write_file("web-app/app.js", "console.log(1);");
        server.write_file("web-app/notes.xyz", "raw");
        server.write_file("web-app/shared/style.css", "web-app copy");
        server.write_file("web-app/folder/inner.txt", "inner");
        server.write_file("shared/style.css", "body{}");
        server.write_file("assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
        server.write_file("web-app-old/secret.txt", "old secret");
        server.write_file("secret.txt", "root secret");
        ASSERT_TRUE(server.start(CLOUD_DEPLOYMENT)) << server.output();
    }

    RawReply get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return raw_exchange(make_request("GET", target, headers));
    }
    RawReply push_session(const std::string& body, const std::vector<std::string>& headers = {}) {
        return raw_exchange(make_request("POST", "/api/session", headers, body));
    }
    json session() { return json::parse(get("/api/session").body); }

    ServerUnderTest server;
};

}  // namespace server_routes_test

using namespace server_routes_test;
