// The freedesktop form of the scheme registration, read back by the real
// readers: xdg-mime, desktop-file-validate and GLib's launcher (gio open).
#include "startup/platform/register_protocol_linux.hpp"

#include "launcher/xdg_tools.hpp"
#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace rp = tolvaro::register_protocol;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

// Compared byte for byte with what the registration writes, including the closing semicolon.
const std::string OUR_DEFAULT = "x-scheme-handler/tolvaro=tolvaro-protocol.desktop;";

// Creates the parent folders first, since opening a stream for writing does not create them.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Tells whether a file was written between two looks: replacing it by another file shows in the
// inode, writing it in place shows in the modification time. Equality compares both.
struct FileId {
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
};
FileId file_id(const fs::path& path) {
    struct stat st{};
    // A missing file gives the zero id, so two looks at a missing file compare equal. Links are
    // followed: the id is that of the target.
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// A private home with the XDG variables of this process pointed into it (or
// removed), restored afterwards.
class XdgHome : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical, so that paths built from the home compare equal to those that programs report
        // after resolving links.
        _home = fs::canonical(make_temp_dir("xdg-home"));
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty value, so that
            // TearDown can bring back either state.
            _saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", _home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        for (const auto& [name, value] : _saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        fs::remove_all(_home);
    }

public:
    // These folders differ from the defaults below HOME (.local/share and .config). Tests that
    // build a registry from paths() must therefore give reader_env() to the tools, or the tools
    // would look elsewhere.
    rp::XdgPaths paths() const {
        return {(_home / "data/applications").string(), (_home / "config/mimeapps.list").string()};
    }
    fs::path entry_path() const { return fs::path(paths().applications_dir) / rp::HANDLER_DESKTOP_ID; }
    fs::path mimeapps_path() const { return paths().mimeapps_list; }
    // The environment in which readers look at paths().
    XdgEnv reader_env() const {
        return {{"HOME", _home.string()},
                {"XDG_DATA_HOME", (_home / "data").string()},
                {"XDG_CONFIG_HOME", (_home / "config").string()}};
    }

    // Every path below the home, sorted.
    std::vector<fs::path> listing() const {
        // Directory iteration has no fixed order, so the result is sorted to make two listings
        // comparable. Only paths are listed: a change of content alone does not show.
        std::vector<fs::path> out;
        for (const auto& item : fs::recursive_directory_iterator(_home)) out.push_back(item.path());
        std::sort(out.begin(), out.end());
        return out;
    }

protected:
    fs::path _home;
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

// Splits at line breaks without an empty last element for a closing one: "a\nb\n" gives a and b,
// while "a\n\nb" keeps the empty line in the middle.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a break ends at the end of the text; pos then lies past it and the
        // loop stops.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

}  // namespace

using XdgRegistration = XdgHome;

// Uses the form of register_scheme without arguments, which takes both the executable and the
// target folders from the running process. That is why this test changes the process's own
// variables, where the others pass a registry and a command.
TEST_F(XdgRegistration, RunningExecutableIsRegisteredWhereTheEnvironmentSays) {
    struct Case {
        const char* name;
        std::optional<std::string> data_home, config_home;  // relative to the home when set
        bool absolute;                                      // false: the value is given as is
        std::string applications, mimeapps;                 // where the files must land
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, true, ".local/share/applications", ".config/mimeapps.list"},
        {"inside the home", "xd", "xc", true, "xd/applications", "xc/mimeapps.list"},
        // Relative values are invalid and ignored; so are empty ones.
        {"relative", "xd", "xc", false, ".local/share/applications", ".config/mimeapps.list"},
        {"empty", "", "", false, ".local/share/applications", ".config/mimeapps.list"},
    };
    // The link in /proc gives the test program's real path, which is what must appear in the
    // entry.
    const std::string own_exe = fs::read_symlink("/proc/self/exe").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home; otherwise files from the case before, which share
        // the default locations, could satisfy the checks.
        fs::remove_all(_home);
        fs::create_directory(_home);
        XdgEnv env{{"HOME", _home.string()}, {"-XDG_DATA_HOME", ""}, {"-XDG_CONFIG_HOME", ""}};
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        // In each case both values are set or neither is, so looking at one is enough before both
        // are dereferenced.
        if (c.data_home) {
            // With "xd", an absolute case gets the folder xd inside the home, while a relative one
            // gets the bare text "xd", and an empty one an empty string.
            const std::string data = c.absolute ? (_home / *c.data_home).string() : *c.data_home;
            const std::string config = c.absolute ? (_home / *c.config_home).string() : *c.config_home;
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            // xdg-mime does not check the values itself: show it only valid ones.
            if (c.absolute) env = {{"HOME", _home.string()}, {"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config}};
        }

        LogCapture log;
        ASSERT_TRUE(rp::register_scheme());
        // Success is silent; only failures leave a line in the log.
        EXPECT_TRUE(log.lines().empty());

        const fs::path entry = _home / c.applications / rp::HANDLER_DESKTOP_ID;
        ASSERT_TRUE(fs::is_regular_file(entry));
        EXPECT_EQ(read_file(entry), rp::handler_desktop_entry(own_exe));
        // The whole file is compared: it did not exist before, so it holds the group header and
        // our line and nothing else.
        EXPECT_EQ(read_file(_home / c.mimeapps), "[Default Applications]\n" + OUR_DEFAULT + "\n");
        EXPECT_EQ(desktop_file_problems(entry), "");
        EXPECT_EQ(xdg_mime_default(env), rp::HANDLER_DESKTOP_ID);
    }
}

TEST(HandlerEntry, NamesTheLauncherForTheScheme) {
    const auto lines = lines_of(rp::handler_desktop_entry("/opt/tolvaro/bin/tolvaro"));
    ASSERT_FALSE(lines.empty());
    // The group header has to come before any key, so its place is checked and not just its
    // presence.
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    // Compares whole lines, so a longer line that merely contains the text does not count.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("Exec=/opt/tolvaro/bin/tolvaro --protocol %u"));
    EXPECT_TRUE(has("MimeType=x-scheme-handler/tolvaro;"));
    EXPECT_TRUE(has("NoDisplay=true"));
}

// Two encodings are applied in turn: quoting of the Exec argument, then escaping of the string
// value. A double quote in the path becomes \" and then \\" in the file; a single backslash
// becomes two and then four. A percent sign is doubled on its own and needs no quotes, as 100%
// turning into 100%% shows, while a blank puts the whole argument in quotes. Letters outside ASCII
// stay as they are.
TEST(DesktopExecArg, QuotesAndEscapesInTheFilesTwoLayers) {
    // The unambiguous form: a quoting backslash is itself escaped as a string value's.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/tolvaro/bin/tolvaro", "/opt/tolvaro/bin/tolvaro"},
        {"/opt/my apps/tolvaro", "\"/opt/my apps/tolvaro\""},
        {"/opt/100%/tolvaro", "/opt/100%%/tolvaro"},
        {"/a b/%u", "\"/a b/%%u\""},
        {R"(/q"q/$x/`b`/back\slash)", R"("/q\\"q/\\$x/\\`b\\`/back\\\\slash")"},
        {"/home/çağrı/tolvaro", "/home/çağrı/tolvaro"},
    };
    for (const auto& [arg, encoded] : cases) EXPECT_EQ(rp::desktop_exec_arg(arg), encoded) << arg;
}

using ExecQuoting = XdgHome;

// Takes the full way through for each path: register a small script, let gio open a link, and read
// back what the script was started with. This checks the quoting against a real reader and not
// only against expected text.
TEST_F(ExecQuoting, GlibRunsTheProgramAtEveryAwkwardPath) {
    // "%" is left out: GLib looks for the program before expanding "%%", so it
    // cannot run such a path at all (the encoding above is the one readers agree on).
    const char* dirs[] = {"with space", "dq\"uote", "sq'uote", "dollar$HOME", "back`tick`", "back\\slash",
                          "semi;colon&amp", "tilde~hash#(paren)", "çağrı ünlü", "star*what?"};
    const std::string record = (_home / "record").string();
    int round = 0;
    for (const char* dir : dirs) {
        SCOPED_TRACE(dir);
        const fs::path exe = _home / "programs" / dir / "tolvaro";
        // The script writes its own path and arguments, one per line, to a temporary name and then
        // renames it. The rename makes the record appear complete, so the waiting test cannot read
        // half of it.
        write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$TOLVARO_RECORD.tmp\"\n"
                        "mv \"$TOLVARO_RECORD.tmp\" \"$TOLVARO_RECORD\"\n");
        // The script needs the execute permission, or GLib could not start it.
        fs::permissions(exe, fs::perms::owner_all);
        auto registry = rp::xdg_registry(paths());
        ASSERT_TRUE(rp::register_scheme(*registry, rp::protocol_command_for(exe.string())));
        EXPECT_EQ(desktop_file_problems(entry_path()), "");

        // The counter makes each link different (…/1, …/2), so a record from an earlier round
        // could not pass for this one.
        const std::string link = "tolvaro://start-capture/" + std::to_string(++round);
        XdgEnv env = reader_env();
        env["TOLVARO_RECORD"] = record;
        std::string output;
        ASSERT_EQ(run_tool({"gio", "open", link}, env, &output), 0) << output;
        // The end of gio does not mean that the started program has finished, so the record is
        // waited for.
        ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 10s)) << read_file(entry_path());
        // Exactly three lines show that the path and the link each arrived as one argument,
        // neither split at blanks nor changed by a shell.
        EXPECT_EQ(lines_of(read_file(record)), (std::vector<std::string>{exe.string(), "--protocol", link}));
        // Removed so that the next round waits for its own record.
        fs::remove(record);
    }
}

TEST(MimeappsList, SetsOurDefaultAndKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        std::string before, after;
    };
    const std::string D = "[Default Applications]\n";
    // Where the group exists without our key, the line goes directly under its header; an existing
    // key is replaced where it stands; without the group, header and line are added at the end,
    // after a missing final line break is supplied. In the repeated case, a.desktop's line becomes
    // ours, those of b.desktop and c.desktop go, and the second group keeps only text/html. The
    // CRLF case expects the new line to end as its neighbours do.
    const Case cases[] = {
        {"empty file", "", D + OUR_DEFAULT + "\n"},
        {"no defaults group; other groups keep even our type",
         "# mine\n[Added Associations]\nx-scheme-handler/tolvaro=other.desktop;\n",
         "# mine\n[Added Associations]\nx-scheme-handler/tolvaro=other.desktop;\n" + D + OUR_DEFAULT + "\n"},
        {"no line break at the end", "[Added Associations]\ntext/plain=a.desktop;",
         "[Added Associations]\ntext/plain=a.desktop;\n" + D + OUR_DEFAULT + "\n"},
        {"group without our type", "[Added Associations]\n\n" + D + "text/html=firefox.desktop;\n\n# end\n",
         "[Added Associations]\n\n" + D + OUR_DEFAULT + "\ntext/html=firefox.desktop;\n\n# end\n"},
        {"our type names another handler, with blanks around '='",
         D + "text/html=f.desktop;\nx-scheme-handler/tolvaro = old.desktop;x.desktop;\nimage/png=g.desktop;\n",
         D + "text/html=f.desktop;\n" + OUR_DEFAULT + "\nimage/png=g.desktop;\n"},
        {"repeated key and group: one default remains",
         D + "x-scheme-handler/tolvaro=a.desktop;\nx-scheme-handler/tolvaro=b.desktop;\n[Other]\nk=v\n" + D +
             "x-scheme-handler/tolvaro=c.desktop;\ntext/html=f.desktop;\n",
         D + OUR_DEFAULT + "\n[Other]\nk=v\n" + D + "text/html=f.desktop;\n"},
        {"CRLF lines", "[Default Applications]\r\ntext/html=f.desktop;\r\n",
         "[Default Applications]\r\n" + OUR_DEFAULT + "\r\ntext/html=f.desktop;\r\n"},
        {"header on the last line", "[Default Applications]", D + OUR_DEFAULT + "\n"},
        {"look-alike keys are other keys",
         D + "x-scheme-handler/tolvarox=a.desktop;\n#x-scheme-handler/tolvaro=b.desktop;\n",
         D + OUR_DEFAULT + "\nx-scheme-handler/tolvarox=a.desktop;\n#x-scheme-handler/tolvaro=b.desktop;\n"},
        {"already ours", D + "text/html=f.desktop;\n" + OUR_DEFAULT + "\n",
         D + "text/html=f.desktop;\n" + OUR_DEFAULT + "\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rp::with_default_handler(c.before, rp::SCHEME_MIME_TYPE, rp::HANDLER_DESKTOP_ID), c.after)
            << c.name;
}

// Registers three times with one registry: first for a path, then again for the same path, then
// for another one. File ids taken after the first pass show which files the later passes touched.
TEST_F(XdgRegistration, UpToDateFilesAreNotWrittenAndAMovedExecutableRewritesTheEntry) {
    const std::string others = "[Default Applications]\ntext/html=firefox-esr.desktop;\n\n[Added Associations]\n"
                               "text/html=firefox-esr.desktop;chromium.desktop;\n";
    write_text(mimeapps_path(), others);
    // An entry file for the other default, so that the text/html question below has an installed
    // program to name.
    write_text(_home / "data/applications/firefox-esr.desktop",
               "[Desktop Entry]\nType=Application\nName=F\nExec=/bin/true %u\nMimeType=text/html;\n");
    auto registry = rp::xdg_registry(paths());
    LogCapture log;

    ASSERT_TRUE(rp::register_scheme(*registry, rp::protocol_command_for("/opt/old place/tolvaro")));
    // The state that the next two registrations are measured against.
    const FileId entry_first = file_id(entry_path()), mimeapps_first = file_id(mimeapps_path());
    // Written once with our line added; the other lines are exactly as they were.
    EXPECT_EQ(read_file(mimeapps_path()),
              rp::with_default_handler(others, rp::SCHEME_MIME_TYPE, rp::HANDLER_DESKTOP_ID));
    EXPECT_EQ(xdg_mime_default(reader_env()), rp::HANDLER_DESKTOP_ID);
    EXPECT_EQ(xdg_mime_default(reader_env(), "text/html"), "firefox-esr.desktop");

    ::usleep(20'000);  // a rewrite would now show in the modification time
    // The same command again: both files already hold what is wanted, so neither inode nor time
    // may change.
    ASSERT_TRUE(rp::register_scheme(*registry, rp::protocol_command_for("/opt/old place/tolvaro")));
    EXPECT_EQ(file_id(entry_path()), entry_first);
    EXPECT_EQ(file_id(mimeapps_path()), mimeapps_first);

    ASSERT_TRUE(rp::register_scheme(*registry, rp::protocol_command_for("/opt/tolvaro/bin/tolvaro")));
    EXPECT_NE(file_id(entry_path()), entry_first);
    EXPECT_EQ(read_file(entry_path()), rp::handler_desktop_entry("/opt/tolvaro/bin/tolvaro"));
    // mimeapps.list names only the entry's file name, not the program's path, so a moved
    // executable leaves it alone.
    EXPECT_EQ(file_id(mimeapps_path()), mimeapps_first);
    EXPECT_TRUE(log.lines().empty());
    // No temporary file is left beside either.
    for (const auto& dir : {entry_path().parent_path(), mimeapps_path().parent_path()})
        for (const auto& item : fs::directory_iterator(dir))
            EXPECT_NE(item.path().filename().string().front(), '.') << item.path();
}

// The per-user entry is left out, or removed when it is the program's own, if the first system
// entry found already starts the same program. An entry that belongs to another build or to the
// user stays as it is. The default in mimeapps.list is set in either case.
TEST_F(XdgRegistration, APackagedHandlerOfTheSameNameStandsInForTheUsersEntry) {
    const std::string packaged = "/opt/tolvaro/bin/tolvaro", tree = "/home/dev/tolvaro/build/bin/tolvaro";
    // The current entry with another Comment line: it still starts the same program but no longer
    // matches the current text, so a plain comparison of contents would not recognise it.
    const std::string old_version = [&] {
        std::string text = rp::handler_desktop_entry(packaged);
        const auto at = text.find("Comment=");
        // Replaces from the key up to, but not including, the line break. The generated entry must
        // have a Comment line: without one, at would be npos and replace would throw.
        return text.replace(at, text.find('\n', at) - at, "Comment=tolvaro:// baglantilarini acar");
    }();
    // Handles the same scheme through a different program, so it must not be taken for one of
    // ours.
    const std::string users_own =
        "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/local/bin/my-tolvaro %u\n"
        "MimeType=x-scheme-handler/tolvaro;\n";
    struct Case {
        const char* name;
        std::optional<std::string> user_before;            // the per-user entry's text
        // The order is the order of precedence. A nullopt stands for a folder that exists but
        // holds no entry.
        std::vector<std::optional<std::string>> system;    // per system folder: whom its entry starts
        std::string exe;                                   // who registers
        std::optional<std::string> user_after;             // nullopt: no per-user entry
    };
    // In the last case the first folder's entry starts a different program and hides the package's
    // in the second. Staying without a per-user entry would leave links to that other program, so
    // one is written.
    const std::vector<Case> cases = {
        {"packaged program, nothing before", {}, {packaged}, packaged, {}},
        {"packaged program, its own earlier entry", rp::handler_desktop_entry(packaged), {packaged}, packaged, {}},
        {"packaged program, an older version's entry", old_version, {packaged}, packaged, {}},
        {"package's entry in the second folder", {}, {std::nullopt, packaged}, packaged, {}},
        {"a build run from its tree beside the package", {}, {packaged}, tree, rp::handler_desktop_entry(tree)},
        {"packaged program leaves another build's entry", rp::handler_desktop_entry(tree), {packaged}, packaged,
         rp::handler_desktop_entry(tree)},
        {"packaged program leaves the user's own entry", users_own, {packaged}, packaged, users_own},
        {"an earlier folder's entry for another program hides the package's", {},
         {std::string("/usr/local/tolvaro/bin/tolvaro"), packaged}, packaged, rp::handler_desktop_entry(packaged)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only these folders are cleared between cases; together they hold everything a case
        // creates.
        for (const char* dir : {"data", "config", "sys0", "sys1"}) fs::remove_all(_home / dir);
        rp::XdgPaths where = paths();
        XdgEnv env = reader_env();
        std::string data_dirs;
        for (std::size_t i = 0; i < c.system.size(); ++i) {
            const fs::path root = _home / ("sys" + std::to_string(i));
            where.system_applications_dirs.push_back((root / "applications").string());
            // XDG_DATA_DIRS lists the folders above "applications", while the registry is given
            // the applications folders themselves. For two folders the value is the path of sys0,
            // a colon and the path of sys1.
            data_dirs += (i ? ":" : "") + root.string();
            fs::create_directories(root / "applications");
            if (c.system[i]) write_text(root / "applications" / rp::HANDLER_DESKTOP_ID, rp::handler_desktop_entry(*c.system[i]));
        }
        env["XDG_DATA_DIRS"] = data_dirs;
        if (c.user_before) write_text(entry_path(), *c.user_before);

        auto registry = rp::xdg_registry(where);
        ASSERT_TRUE(rp::register_scheme(*registry, rp::protocol_command_for(c.exe)));
        // symlink_status does not follow links, so even a dangling link left at this place would
        // count as an entry.
        if (c.user_after) EXPECT_EQ(read_file(entry_path()), *c.user_after);
        else EXPECT_FALSE(fs::exists(fs::symlink_status(entry_path())));
        // The default must be set even when no per-user entry is written, because it names the
        // entry by file name and readers then find the package's.
        EXPECT_NE(read_file(mimeapps_path()).find(OUR_DEFAULT), std::string::npos);
        EXPECT_EQ(xdg_mime_default(env), rp::HANDLER_DESKTOP_ID);

        // The package removed: links stay handled only by an entry that still runs something.
        for (std::size_t i = 0; i < c.system.size(); ++i) fs::remove_all(_home / ("sys" + std::to_string(i)));
        // With the system folders gone, the default line alone names no existing file and the
        // answer is empty; a per-user entry still answers.
        EXPECT_EQ(xdg_mime_default(env), c.user_after ? rp::HANDLER_DESKTOP_ID : "");
    }
}

// The two files are treated differently on purpose of the test: the list belongs to the user and
// is edited through the link, while the entry is replaced as a whole.
TEST_F(XdgRegistration, LinkedFilesAreReplacedOrEditedWhereTheyLie) {
    // mimeapps.list linked into a dotfiles folder: edited there, the link stays.
    const fs::path dotfiles = _home / "dotfiles/mimeapps.list";
    write_text(dotfiles, "[Default Applications]\ntext/html=f.desktop;\n");
    // Read and write for the owner only, so that a new file made with default permissions would be
    // noticed below.
    fs::permissions(dotfiles, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(mimeapps_path().parent_path());
    // A relative target is resolved from the link's own folder: from config, one step up and into
    // dotfiles.
    fs::create_symlink("../dotfiles/mimeapps.list", mimeapps_path());
    // An entry that is a link to somebody else's file: the link is replaced, the file is not written.
    const fs::path foreign = _home / "foreign.desktop";
    write_text(foreign, "keep");
    fs::create_directories(entry_path().parent_path());
    fs::create_symlink(foreign, entry_path());

    auto registry = rp::xdg_registry(paths());
    ASSERT_TRUE(rp::register_scheme(*registry, rp::protocol_command_for("/opt/tolvaro/bin/tolvaro")));

    ASSERT_TRUE(fs::is_symlink(mimeapps_path()));
    // The link's text is compared, so turning it into an absolute path would fail as well.
    EXPECT_EQ(fs::read_symlink(mimeapps_path()), "../dotfiles/mimeapps.list");
    EXPECT_EQ(read_file(dotfiles), "[Default Applications]\n" + OUR_DEFAULT + "\ntext/html=f.desktop;\n");
    // The mask leaves out everything but the permission bits before comparing.
    EXPECT_EQ(fs::status(dotfiles).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::is_symlink(entry_path()));
    EXPECT_EQ(read_file(entry_path()), rp::handler_desktop_entry("/opt/tolvaro/bin/tolvaro"));
    EXPECT_EQ(read_file(foreign), "keep");
}

// Each case prepares an obstacle or a bad command, registers, and expects false with exactly one
// warning that names the reason. In no case may our default end up in mimeapps.list.
TEST_F(XdgRegistration, FailureWarnsOnceWithTheReason) {
    struct Case {
        const char* name;
        // Takes the fixture by its base type, through which a derived test can reach only public
        // members; this is why the path helpers it uses are public.
        std::function<void(const XdgHome&)> arrange;
        std::string command;
        std::string reason;    // the warning holds this
        // False for the mimeapps.list cases, where the entry may already have been written when
        // the list turns out to be unusable, so the listing is not compared.
        bool nothing_written;  // the home holds only what `arrange` made
    };
    const std::string good = rp::protocol_command_for("/opt/tolvaro/bin/tolvaro");
    // Opening a FIFO without a writer for plain reading would block, so that case also shows that
    // the registration does not hang. The huge file has 2 << 20, that is 2097152, bytes. A line
    // break in the path would otherwise put a second Exec line into the entry. In the UTF-8 case,
    // byte C3 opens a two-byte character, but 28 cannot continue one.
    const Case cases[] = {
        {"applications folder blocked by a file",
         [](const XdgHome& t) { write_text(fs::path(t.paths().applications_dir), "x"); }, good, "cannot create", true},
        {"entry is a folder with content",
         [](const XdgHome& t) { write_text(t.entry_path() / "inside", "x"); }, good, "cannot replace", true},
        {"mimeapps.list is a folder",
         [](const XdgHome& t) { fs::create_directories(t.mimeapps_path()); }, good, "is not a regular file", false},
        {"mimeapps.list is a FIFO without a writer",
         [](const XdgHome& t) {
             fs::create_directories(t.mimeapps_path().parent_path());
             ::mkfifo(t.mimeapps_path().c_str(), 0644);
         },
         good, "is not a regular file", false},
        {"mimeapps.list is a dangling link",
         [](const XdgHome& t) {
             fs::create_directories(t.mimeapps_path().parent_path());
             fs::create_symlink("gone/mimeapps.list", t.mimeapps_path());
         },
         good, "cannot follow the link", false},
        {"mimeapps.list is huge",
         [](const XdgHome& t) { write_text(t.mimeapps_path(), std::string(2 << 20, '#')); }, good, "larger than",
         false},
        {"relative executable", [](const XdgHome&) {}, rp::protocol_command_for("bin/tolvaro"), "not absolute",
         true},
        {"line break in the path", [](const XdgHome&) {}, rp::protocol_command_for("/opt/a\nExec=/bin/evil"),
         "control character", true},
        {"'=' in the path", [](const XdgHome&) {}, rp::protocol_command_for("/opt/a=b/tolvaro"), "'='", true},
        {"path not UTF-8", [](const XdgHome&) {}, rp::protocol_command_for("/opt/\xC3\x28/tolvaro"), "not UTF-8",
         true},
        {"unknown path", [](const XdgHome&) {}, rp::protocol_command_for(""), "unknown", true},
        {"command of another form", [](const XdgHome&) {}, "/opt/tolvaro --protocol %1", "unexpected command line",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(_home);
        fs::create_directory(_home);
        c.arrange(*this);
        // Taken after arrange, so the obstacle itself is not counted as something written.
        const auto before = listing();

        auto registry = rp::xdg_registry(paths());
        LogCapture log;
        EXPECT_FALSE(rp::register_scheme(*registry, c.command));
        const auto lines = log.lines();
        // Stops here on any other number, since the checks below read the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].logger, "register_protocol");
        EXPECT_EQ(lines[0].level, tolvaro::logging::Level::warning);
        EXPECT_TRUE(lines[0].message.starts_with(rp::WARNING_PREFIX)) << lines[0].message;
        EXPECT_NE(lines[0].message.find(c.reason), std::string::npos) << lines[0].message;
        // Holds for the path with a line break too: the warning must not carry it over unchanged.
        EXPECT_EQ(lines[0].message.find('\n'), std::string::npos) << "one log line";
        // The file type is checked before reading: in the FIFO case, opening the file would block
        // the test.
        EXPECT_FALSE(fs::exists(mimeapps_path()) && fs::is_regular_file(mimeapps_path()) &&
                     read_file(mimeapps_path()).find(OUR_DEFAULT) != std::string::npos);
        if (c.nothing_written) {
            EXPECT_EQ(listing(), before);
        }
    }
}
