// The local dictionary's file on a full disk and with writers in several
// processes at once: POSIX stages both (a file-size limit, fork).
#include "local_dictionary_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

using namespace tolvaro::testing;

namespace {

// Runs `body` in a forked child; its text is the failure, "" for success.
std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // The body runs only in the child, so process-wide changes it makes, such as signal
        // handling and resource limits, never reach the test process.
        std::string failure = body();
        if (!failure.empty() && ::write(pipe_fds[1], failure.data(), failure.size()) < 0) std::_Exit(2);
        // _Exit skips destructors and exit handlers, so the child does not run the test
        // framework's remaining work a second time.
        std::_Exit(failure.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // Reading goes on until end of file, which comes only once every write end is closed, hence
    // the parent closing its own copy first. Waiting for the child before reading could hang: a
    // long failure text would fill the pipe and block the child.
    std::string failure;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child ended by a signal";
    if (WEXITSTATUS(status) != 0 && failure.empty()) return "child failed";
    return failure;
}

}  // namespace

TEST_F(LocalDictionaryFile, AFullDiskFailsTheWriteAndLosesNothingStored) {
    std::string user;
    {
        // This store is closed at the end of the block, before the fork, so the child starts from
        // the finished file with 20 words.
        auto store = LocalDictionary::open(_dir);
        user = user_of(*store);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(save(*store, user, "stored" + std::to_string(i)).status, 201);
    }
    std::string failure = in_child([&]() -> std::string {
        auto store = LocalDictionary::open(_dir);
        if (store->health() != LocalDictionary::Health::ok) return "not ok before the limit: " + store->problem();
        // A file-size limit makes every write that grows a file past it fail.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is the file's present size, so existing bytes can still be rewritten but the
        // file cannot grow. With the signal ignored, such a write returns an error instead of
        // killing the process.
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(fs::file_size(_path));
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot limit file sizes";
        Json batch = Json::array();
        // 50 entries with 8000 characters of notes each make 400,000 characters, which forces the
        // file to grow.
        for (int i = 0; i < 50; ++i) batch.push_back(Json{{"english", "big" + std::to_string(i)}, {"notes", std::string(8000, 'z')}});
        RestReply refused = call(*store, user, "POST", "words", {}, batch);
        if (refused.status != 503) return "status " + std::to_string(refused.status) + " " + refused.body;
        std::string message = Json::parse(refused.body)["message"];
        if (message.find(_path) == std::string::npos || message.find("yazılamadı") == std::string::npos)
            return "message: " + message;
        // Reading has to keep working in the same store after the refused write, and none of the
        // batch may show up.
        if (words_of(*store, user).size() != 20) return "stored words not all readable";
        return "";
    });
    EXPECT_EQ(failure, "");
    auto store = LocalDictionary::open(_dir);
    ASSERT_EQ(store->health(), LocalDictionary::Health::ok) << store->problem();
    EXPECT_EQ(words_of(*store, user).size(), 20u);
    // The limit ended with the child, so the same file must accept new words again.
    EXPECT_EQ(save(*store, user, "after").status, 201);
}

// The engine and two browser tabs go through one store (threads); other
// processes on the same file wait for each other (busy time-out).
TEST_F(LocalDictionaryFile, ConcurrentWritersLoseNothing) {
    constexpr int THREADS = 6, PROCESSES = 3, EACH = 60;
    std::string user;
    {
        // The user id is fetched once, before any fork, so that all processes and threads write to
        // the same user's words.
        auto store = LocalDictionary::open(_dir);
        user = std::get<LocalUser>(store->default_user()).id;
    }
    auto store = LocalDictionary::open(_dir);
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // Each child opens its own store instead of using the one inherited from the parent,
            // which makes it a separate writer on the file. The forks also come before the threads
            // start, so no child copies a lock held by one of them.
            auto own = LocalDictionary::open(_dir);
            int failures = 0;
            for (int i = 0; i < EACH; ++i) failures += save(*own, user, "p" + std::to_string(p) + "-" + std::to_string(i)).status != 201;
            // Every writer also tries one shared word: exactly one wins.
            save(*own, user, "Shared");
            std::_Exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0}, shared_saved{0};
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while earlier threads still run; the
        // counters are shared by reference and therefore atomic.
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) failures += save(*store, user, "t" + std::to_string(t) + "-" + std::to_string(i)).status != 201;
            // Differs from the children's "Shared" only in case and must count as the same word:
            // one save gets 201, later ones 409.
            RestReply shared = save(*store, user, "SHARED");
            if (shared.status == 201) ++shared_saved;
            else if (shared.status != 409) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures, 0);
    // Zero is valid as well, when a child process saved the shared word first.
    EXPECT_LE(shared_saved, 1);
    std::vector<std::string> all = words_of(*store, user);
    // (6 + 3) * 60 + 1 = 541: every writer's own words plus the shared one, stored once.
    EXPECT_EQ(all.size(), static_cast<std::size_t>((THREADS + PROCESSES) * EACH + 1));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

