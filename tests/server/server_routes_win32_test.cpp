// Static containment on Windows: a backslash separates, and a path that
// carries a drive or starts at a separator replaces the root when joined.
#include "server_routes_fixture.hpp"

TEST_F(ServerRoutes, BackslashesAndDrivesStayInsideTheRoots) {
    // The secret by its full path, with either separator in the target.
    const std::string drive = utf8_string(server.root().root_name());
    std::string backslashed, slashed;
    for (char c : utf8_string(server.root().relative_path() / "secret.txt")) {
        backslashed += c == '\\' ? std::string("%5c") : std::string(1, c);
        slashed += c == '\\' ? '/' : c;
    }
    struct Case {
        std::string target;
        int status;
    };
    // A drive segment joins as a drive-relative path: on the root's own drive
    // it names a file below the web root (missing), so the secret stays out.
    const Case cases[] = {
        {"/..%5csecret.txt", 403},
        {"/%5c..%5c..%5csecret.txt", 403},
        {"/folder%5c..%5c..%5csecret.txt", 403},
        {"/shared%5c..%5c..%5csecret.txt", 403},
        {"/" + drive + "%5c" + backslashed, 404},
        {"/" + drive + "/" + slashed, 404},
    };
    for (const auto& c : cases) {
        RawReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
    }
    // The same folder through either separator.
    EXPECT_EQ(get("/folder%5cinner.txt").body, "inner");
    // The root's name is case-sensitive, the file system is not: /Shared/
    // looks in the web root and finds web-app/shared there.
    EXPECT_EQ(get("/Shared/style.css").body, "web-app copy");
}
