// The Debian package that the build makes, installed with dpkg into a fresh
// root and removed again, and read by lintian.
//
// The root holds what dpkg and the desktop database's trigger need and no
// more: the stanzas of the packages the package depends on, copied from this
// machine's dpkg database (so dpkg itself checks Depends, without their files),
// and desktop-file-utils as Debian installs it (its trigger on
// /usr/share/applications, its maintainer script, update-desktop-database and
// a shell with their libraries), which dpkg runs chrooted into the root.
#include "launcher/xdg_tools.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvaro::testing;

namespace {

const std::string PREFIX = "opt/tolvaro";
const std::string HANDLER_ID = "tolvaro-protocol.desktop";
const std::string SCHEME_TYPE = "x-scheme-handler/tolvaro";
// The program that keeps the desktop database, and the trigger it holds.
const std::string DESKTOP_DB_PACKAGE = "desktop-file-utils";
const std::string DESKTOP_DB_TOOL = "/usr/bin/update-desktop-database";

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Output of a tool that must succeed.
std::string tool_output(const std::vector<std::string>& argv, std::chrono::seconds limit = 120s) {
    std::string out;
    const int status = run_tool(argv, {}, &out, limit);
    EXPECT_EQ(status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The value of `key` in the [Desktop Entry] group ("" when missing).
std::string entry_value(const fs::path& entry, const std::string& key) {
    bool in_group = false;
    for (const auto& line : lines_of(read_file(entry.string()))) {
        if (line.starts_with('[')) in_group = line == "[Desktop Entry]";
        else if (in_group && line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "";
}

// Package names of a Depends value, alternatives included.
std::vector<std::string> relation_names(const std::string& value) {
    std::vector<std::string> names;
    static const std::regex NAME(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]+))");
    for (auto it = std::sregex_iterator(value.begin(), value.end(), NAME); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

// Files a program loads, from ldd: the program itself, then its libraries.
std::vector<fs::path> with_libraries(const fs::path& program) {
    std::vector<fs::path> files{program};
    static const std::regex LIB(R"((?:=>\s*)?(/\S+)\s+\(0x)");
    for (const auto& line : lines_of(tool_output({"ldd", program.string()}))) {
        std::smatch m;
        if (std::regex_search(line, m, LIB)) files.emplace_back(m[1].str());
    }
    return files;
}

class PackageRoot : public ::testing::Test {
protected:
    void SetUp() override {
        _tmp = fs::canonical(make_temp_dir("package"));
        _root = _tmp / "root";
        _home = _tmp / "home";
        fs::create_directories(_home);
        make_root();
    }
    void TearDown() override { fs::remove_all(_tmp); }

    // Debian 12's merged /usr, a shell, the desktop database tool, and a dpkg
    // database that knows the package's dependencies and desktop-file-utils.
    void make_root() {
        for (const char* dir : {"usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc/xdg", "tmp",
                                "var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
            fs::create_directories(_root / dir);
        for (const char* dir : {"bin", "sbin", "lib", "lib64"}) fs::create_directory_symlink("usr/" + std::string(dir), _root / dir);
        for (const fs::path& program : {fs::canonical("/bin/sh"), fs::path(DESKTOP_DB_TOOL)})
            for (const auto& file : with_libraries(program)) {
                fs::create_directories((_root / file.relative_path()).parent_path());
                fs::copy_file(file, _root / file.relative_path(), fs::copy_options::overwrite_existing);
            }
        if (!fs::exists(_root / "bin/sh")) fs::create_symlink(fs::canonical("/bin/sh").filename(), _root / "usr/bin/sh");

        const fs::path db = _root / "var/lib/dpkg";
        // dpkg checks the Depends of a package it installs and of one whose
        // trigger it runs, not further.
        std::set<std::string> packages{DESKTOP_DB_PACKAGE};
        const std::string fields = tool_output({"dpkg-deb", "--field", TOLVARO_DEB, "Depends"});
        for (const auto& name : relation_names(fields.substr(fields.find(':') + 1))) packages.insert(name);
        for (const auto& name : relation_names(tool_output({"dpkg-query", "-W", "-f=${Depends}", DESKTOP_DB_PACKAGE})))
            packages.insert(name);
        std::string status;
        for (const auto& name : packages) {
            std::string out;
            // An alternative that this machine lacks is simply not there.
            if (run_tool({"dpkg-query", "--status", name}, {}, &out) != 0) continue;
            status += out + (out.ends_with("\n\n") ? "" : "\n");
            for (const auto& id : lines_of(tool_output({"dpkg-query", "-W", "-f=${binary:Package}\n", name})))
                write_text(db / "info" / (id + ".list"), "");
        }
        write_text(db / "status", status);
        write_text(db / "available", "");
        for (const char* script : {".postinst", ".triggers"})
            fs::copy_file("/var/lib/dpkg/info/" + DESKTOP_DB_PACKAGE + script, db / "info" / (DESKTOP_DB_PACKAGE + script),
                          fs::copy_options::overwrite_existing);
        write_text(db / "info" / (DESKTOP_DB_PACKAGE + ".list"), "/usr/bin/update-desktop-database\n");
        write_text(db / "triggers/File", "/usr/share/applications " + DESKTOP_DB_PACKAGE + "/noawait\n");
    }

    // dpkg on the root; its maintainer scripts run chrooted there, which takes
    // root's rights (or those of a user namespace's root).
    int dpkg(const std::vector<std::string>& args, std::string* out) const {
        std::vector<std::string> argv;
        if (::geteuid() != 0) argv = {"unshare", "--map-root-user"};
        argv.insert(argv.end(), {"dpkg", "--root=" + _root.string(), "--log=/dev/null"});
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(argv, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, out, 300s);
    }

    // A user whose desktop looks into the root only.
    XdgEnv user_env() const {
        return {{"HOME", _home.string()},
                {"-XDG_DATA_HOME", ""},
                {"-XDG_CONFIG_HOME", ""},
                {"XDG_DATA_DIRS", (_root / "usr/share").string()},
                {"XDG_CONFIG_DIRS", (_root / "etc/xdg").string()}};
    }

    fs::path applications() const { return _root / "usr/share/applications"; }

    // Every path the package may own, relative to the root.
    std::vector<std::string> package_paths() const {
        std::vector<std::string> out;
        for (const char* top : {"opt", "usr/share/applications", "usr/share/icons", "usr/share/doc",
                                "usr/share/lintian"}) {
            if (!fs::exists(_root / top)) continue;
            for (const auto& item : fs::recursive_directory_iterator(_root / top))
                if (!item.is_directory() && item.path().filename() != "mimeinfo.cache")
                    out.push_back(fs::relative(item.path(), _root).string());
        }
        return out;
    }

    fs::path _tmp, _root, _home;
};

// Files: patterns of a machine-readable copyright file, in order, and the
// licence short names its Files paragraphs use and its License paragraphs give.
struct Copyright {
    std::vector<std::string> patterns;
    std::set<std::string> used, given;
};
Copyright parse_copyright(const std::string& text) {
    Copyright c;
    bool in_files = false, paragraph_start = true;
    for (const auto& line : lines_of(text)) {
        if (line.empty()) {
            paragraph_start = true;
            in_files = false;
            continue;
        }
        if (line.starts_with("Files:")) {
            in_files = true;
            std::istringstream words(line.substr(6));
            for (std::string w; words >> w;) c.patterns.push_back(w);
        } else if (line.starts_with("License:")) {
            std::istringstream words(line.substr(8));
            if (in_files) {
                for (std::string w; words >> w;)
                    if (w != "and" && w != "or") c.used.insert(w);
            } else if (paragraph_start) {
                std::string name;
                words >> name;
                c.given.insert(name);
            }
        }
        paragraph_start = false;
    }
    return c;
}

}  // namespace

TEST_F(PackageRoot, InstallRegistersTheHandlerAndMenuEntriesAndRemovalTakesThemAway) {
    std::string out;
    ASSERT_EQ(dpkg({"--install", TOLVARO_DEB}, &out), 0) << out;
    // Depends were met by the packages this machine has, with nothing forced.
    EXPECT_EQ(out.find("dependency problems"), std::string::npos) << out;
    EXPECT_NE(out.find("Processing triggers for " + DESKTOP_DB_PACKAGE), std::string::npos) << out;

    const std::string app = "/" + PREFIX + "/bin/tolvaro";
    EXPECT_TRUE(fs::is_regular_file(_root / PREFIX / "bin/tolvaro"));
    struct Entry {
        std::string file, name, exec;
    };
    for (const Entry& e : std::vector<Entry>{{"tolvaro.desktop", "Tolvaro Ekran Okuyucu", app + " --engine"},
                                             {"tolvaro-sozluk.desktop", "Tolvaro Sözlük", app},
                                             {HANDLER_ID, "Tolvaro", app + " --protocol %u"}}) {
        const fs::path entry = applications() / e.file;
        ASSERT_TRUE(fs::is_regular_file(entry)) << e.file;
        EXPECT_EQ(desktop_file_problems(entry.string()), "") << e.file;
        EXPECT_EQ(entry_value(entry, "Name"), e.name);
        EXPECT_EQ(entry_value(entry, "Exec"), e.exec);
    }
    EXPECT_EQ(entry_value(applications() / HANDLER_ID, "MimeType"), SCHEME_TYPE + ";");
    EXPECT_EQ(entry_value(applications() / HANDLER_ID, "NoDisplay"), "true");
    EXPECT_TRUE(fs::is_regular_file(_root / "usr/share/icons/hicolor/256x256/apps/tolvaro.png"));

    // The trigger rebuilt the root's desktop database with the handler in it.
    EXPECT_NE(read_file((applications() / "mimeinfo.cache").string()).find(SCHEME_TYPE + "=" + HANDLER_ID + ";"),
              std::string::npos);
    EXPECT_EQ(xdg_mime_default(user_env()), HANDLER_ID);
    // The user's default as the program's start leaves it: it names the package's entry.
    write_text(_home / ".config/mimeapps.list", "[Default Applications]\n" + SCHEME_TYPE + "=" + HANDLER_ID + ";\n");
    EXPECT_EQ(xdg_mime_default(user_env()), HANDLER_ID);

    ASSERT_EQ(dpkg({"--remove", "tolvaro"}, &out), 0) << out;
    EXPECT_NE(out.find("Processing triggers for " + DESKTOP_DB_PACKAGE), std::string::npos) << out;
    EXPECT_EQ(read_file((applications() / "mimeinfo.cache").string()).find(SCHEME_TYPE), std::string::npos);
    // No handler is left, although the user's default still names the entry.
    EXPECT_EQ(xdg_mime_default(user_env()), "");
    EXPECT_EQ(package_paths(), std::vector<std::string>{});

    ASSERT_EQ(dpkg({"--purge", "tolvaro"}, &out), 0) << out;
    EXPECT_EQ(dpkg({"--status", "tolvaro"}, &out), 1) << out;
}

TEST_F(PackageRoot, CopyrightNamesEveryBundledComponentAndEachLicence) {
    std::string out;
    ASSERT_EQ(dpkg({"--install", TOLVARO_DEB}, &out), 0) << out;
    const std::string text = read_file((_root / "usr/share/doc/tolvaro/copyright").string());
    ASSERT_TRUE(text.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    const Copyright c = parse_copyright(text);
    ASSERT_FALSE(c.patterns.empty());
    EXPECT_EQ(c.patterns.front(), "*");
    for (const auto& name : c.used) EXPECT_TRUE(c.given.count(name)) << "no License paragraph for " << name;

    // What the package bundles from others: the runtime, the models and the
    // web app's libraries, each under a pattern of its own (beyond "*").
    std::vector<std::string> bundled;
    for (const char* dir : {"lib", "models", "web-app/vendor"})
        for (const auto& item : fs::recursive_directory_iterator(_root / PREFIX / dir))
            if (item.is_regular_file()) bundled.push_back(fs::relative(item.path(), _root).string());
    ASSERT_GE(bundled.size(), 7u);
    for (const auto& file : bundled) {
        const bool named = std::any_of(c.patterns.begin() + 1, c.patterns.end(), [&](const std::string& pattern) {
            return ::fnmatch(pattern.c_str(), file.c_str(), 0) == 0;
        });
        EXPECT_TRUE(named) << file << " has no Files: paragraph";
    }
    EXPECT_TRUE(fs::is_regular_file(_root / "usr/share/doc/tolvaro/onnxruntime-ThirdPartyNotices.txt.gz"));
}

TEST(Package, FieldsAndLintianFindNoError) {
    const std::string fields = tool_output({"dpkg-deb", "--field", TOLVARO_DEB, "Depends", "Recommends"});
    std::set<std::string> depends, recommends;
    for (const auto& line : lines_of(fields)) {
        auto& into = line.starts_with("Depends:") ? depends : recommends;
        for (const auto& name : relation_names(line.substr(line.find(':') + 1))) into.insert(name);
    }
    for (const char* name : {"ca-certificates", "tesseract-ocr", "libqt6widgets6", "libcurl4"})
        EXPECT_TRUE(depends.count(name)) << name << " in " << fields;
    EXPECT_TRUE(recommends.count("xdg-utils")) << fields;

    std::string out;
    const int status = run_tool({"lintian", "--fail-on", "error", "--tag-display-limit", "0", TOLVARO_DEB}, {}, &out,
                                300s);
    EXPECT_EQ(status, 0) << out;
    for (const auto& line : lines_of(out)) EXPECT_FALSE(line.starts_with("E: ")) << line;
}
