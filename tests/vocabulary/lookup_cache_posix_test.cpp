// The look-up cache's file on a disk that refuses writes: read-only for the
// user, or full. POSIX stages both (another user, a file-size limit).
#include "lookup_cache_fixture.hpp"

#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace tolvaro;
using tolvaro::testing::LogCapture;
using tolvaro::testing::LookupCacheFile;
using tolvaro::testing::read_file;

namespace {

constexpr int WARNING = static_cast<int>(logging::Level::warning);
constexpr uid_t NOBODY = 65534;

// In a child (death-test style): `body` returns the failure text, "" when
// every check held; the exit code carries it back.
template <typename Body>
[[noreturn]] void run_child(Body body) {
    const std::string failure = body();
    if (!failure.empty()) std::fprintf(stderr, "child check failed: %s\n", failure.c_str());
    std::fflush(stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

}  // namespace

TEST_F(LookupCacheFile, ReadOnlyDiskTurnsTheCacheOffWithOneWarning) {
    {
        LookupCache cache(_path, 30);
        cache.store_translation("cat", "tr", "kedi");
    }
    const std::string before = read_file(_path);
    ::chmod(_dir.c_str(), 0755);
    EXPECT_EXIT(run_child([&]() -> std::string {
                    // Root writes anywhere: look at the folder as nobody does.
                    if (::geteuid() == 0 && ::setuid(NOBODY) != 0) return "cannot become nobody";
                    if (::geteuid() != 0) {
                        ::chmod(_path.c_str(), 0444);
                        ::chmod(_dir.c_str(), 0555);
                    }
                    LogCapture logs;
                    LookupCache cache(_path, 30);
                    if (cache.translation("cat", "tr")) return "answered from a cache it cannot keep up";
                    cache.store_translation("dog", "tr", "kopek");
                    cache.store_dictionary("dog", {});
                    if (cache.enabled()) return "still on";
                    if (logs.count("Lookup cache off for this run", WARNING) != 1 || logs.lines().size() != 1)
                        return "not exactly one warning";
                    return "";
                }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(_path), before);
    EXPECT_FALSE(fs::exists(_path + ".corrupt"));
}

// A file-size limit makes every write that grows a file fail: before the
// first use the journal's index cannot even be made, after it the next
// store is what fails (the disk filling up under a running engine).
TEST_F(LookupCacheFile, FullDiskTurnsTheCacheOffWithOneWarning) {
    {
        LookupCache cache(_path, 30);
        cache.store_translation("cat", "tr", "kedi");
    }
    for (const bool opened_before : {false, true}) {
        SCOPED_TRACE(opened_before ? "full after the first use" : "full from the start");
        EXPECT_EXIT(run_child([&]() -> std::string {
                        std::signal(SIGXFSZ, SIG_IGN);
                        LogCapture logs;
                        LookupCache cache(_path, 30);
                        if (opened_before && cache.translation("cat", "tr") != "kedi") return "not read before";
                        rlimit limit{};
                        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(fs::file_size(_path));
                        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file sizes";
                        const std::string big(64 * 1024, 'x');
                        for (int i = 0; i < 20; ++i) cache.store_translation("w" + std::to_string(i), "tr", big);
                        if (cache.enabled()) return "still on";
                        if (cache.translation("cat", "tr")) return "answered after turning off";
                        if (logs.count("Lookup cache off for this run", WARNING) != 1 || logs.lines().size() != 1)
                            return "not exactly one warning";
                        return "";
                    }),
                    ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(LookupCache(_path, 30).translation("cat", "tr"), "kedi");
    }
}
