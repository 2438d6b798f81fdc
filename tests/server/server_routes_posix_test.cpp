// Static files where the platform has symbolic links that anyone may make,
// a backslash is only a letter of a name, and names are case-sensitive.
#include "server_routes_fixture.hpp"

TEST_F(ServerRoutes, LinksCountWhereTheyLeadAndBackslashesAreLetters) {
    fs::create_symlink(server.root() / "secret.txt", server.root() / "web-app" / "link.txt");
    fs::create_symlink(server.root() / "web-app" / "app.js", server.root() / "web-app" / "inside-link.js");
    RawReply inside = get("/inside-link.js");
    EXPECT_EQ(inside.status, 200);
    EXPECT_EQ(inside.body, "console.log(1);");
    EXPECT_EQ(inside.header("Content-Type"), "text/javascript");

    struct Case {
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"/link.txt", 403},  // a symbolic link out of the root
        {"/..%5csecret.txt", 404},  // no separator on this platform: one odd name
        {"/%5c..%5c..%5csecret.txt", 404},
        {"/Shared/style.css", 404},  // the root's name is case-sensitive: the web root has no Shared
    };
    for (const auto& c : cases) {
        RawReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.target;
    }
}
