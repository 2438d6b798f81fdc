#pragma once

// The routes suites' running server: a private root with the web app's files
// and a secret outside it, and request helpers.
#include "server/server_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvaro::testing;
using nlohmann::json;

namespace server_routes_test {

inline const std::string ALLOWED_ORIGIN = "Origin: http://localhost:5000";
inline const std::string FOREIGN_ORIGIN = "Origin: http://evil.example";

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
        ASSERT_TRUE(server.start()) << server.output();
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
