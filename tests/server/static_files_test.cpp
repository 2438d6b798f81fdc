// Path resolution and formatting helpers of the server, without a process.
#include "roles/server/http_format.hpp"
#include "roles/server/static_files.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tolvaro::server;

namespace {

TEST(StaticFiles, PercentDecodingKeepsMalformedEscapes) {
    EXPECT_EQ(percent_decode("/a%20b%2F%2e%2E"), "/a b/..");
    // A percent sign without two hex digits after it stays as written instead of being dropped or
    // refused.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("%C3%BC"), "\xc3\xbc");
    // Built by count, because a plain "\0" literal would be read as an empty string.
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

TEST(StaticFiles, ContainmentIsByWholeComponents) {
    // canonical() resolves symbolic links in the temporary path, so the expected files below are
    // built from the real location.
    fs::path root = fs::canonical(tolvaro::testing::make_temp_dir("tolvaro-static"));
    fs::create_directories(root / "web-app" / "sub");
    fs::create_directories(root / "web-app-old");
    fs::create_directories(root / "shared");
    std::ofstream(root / "web-app" / "sub" / "a.txt") << "a";
    std::ofstream(root / "web-app-old" / "b.txt") << "b";
    std::ofstream(root / "shared" / "c.css") << "c";
    struct Case {
        std::string path;
        int status;
        fs::path file;
    };
    // Rows other than 200 expect an empty file path. "/shared/../sub/a.txt" lands in web-app, so
    // dots are resolved before the root is chosen. web-app-old begins with the text "web-app":
    // comparing plain string prefixes would let it through.
    const Case cases[] = {
        {"/sub/a.txt", 200, root / "web-app" / "sub" / "a.txt"},
        {"/shared/c.css", 200, root / "shared" / "c.css"},
        {"/shared/../sub/a.txt", 200, root / "web-app" / "sub" / "a.txt"},
        {"/../web-app-old/b.txt", 403, {}},
        {"/sub/../../web-app-old/b.txt", 403, {}},
        {"/shared/../../x", 403, {}},
        {"/sub", 404, {}},
        {"/nothing/here", 404, {}},
        {"/sub/a.txt/more", 404, {}},
        {"/a%00b", 400, {}},
    };
    for (const auto& c : cases) {
        StaticTarget target = resolve_static(root, c.path);
        EXPECT_EQ(target.status, c.status) << c.path;
        EXPECT_EQ(target.file, c.file) << c.path;
    }
    // EXPECT failures do not leave the test, so the folder is removed after failed rows too.
    fs::remove_all(root);
}

TEST(StaticFiles, MimeTypesByExtension) {
    EXPECT_EQ(mime_type_for("a.HTML"), "text/html");
    EXPECT_EQ(mime_type_for("a.mjs"), "text/javascript");
    EXPECT_EQ(mime_type_for("a.json"), "application/json");
    EXPECT_EQ(mime_type_for("a.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type_for("a.woff2"), "font/woff2");
    EXPECT_EQ(mime_type_for("a.wasm"), "application/wasm");
    // Only the last extension counts, and one that is unknown or absent falls back to the generic
    // binary type.
    EXPECT_EQ(mime_type_for("a.tar.unknown"), "application/octet-stream");
    EXPECT_EQ(mime_type_for("Makefile"), "application/octet-stream");
}

TEST(HttpFormat, JsonTextUsesSpacedSeparatorsAndRawUnicode) {
    // ordered_json keeps the order of insertion; plain json would sort the keys and put "ctl"
    // first.
    nlohmann::ordered_json value;
    value["status"] = "success";
    value["nested"] = {{"list", {1, "ğ", nullptr}}};
    value["ctl"] = "a\"\n";
    EXPECT_EQ(json_text(value), R"({"status": "success", "nested": {"list": [1, "ğ", null]}, "ctl": "a\"\n"})");
    // Control bytes become \x and two lowercase hex digits, so a line break in the input cannot
    // start a new log line.
    EXPECT_EQ(printable("a\x1b[2J\r\n"), "a\\x1b[2J\\x0d\\x0a");
}

}  // namespace
