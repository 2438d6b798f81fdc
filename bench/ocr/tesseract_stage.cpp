/*
 * Offers two ways to read a strip with Tesseract: in process through the OCR engine's Tesseract
 * stage, and by running the command-line program on a PNG. The first returns a reusable function
 * that holds its engine; the second starts a new process per call and collects its standard output
 * through a pipe. Both hand back plain text.
 */
#include "tesseract_stage.hpp"

#include <cerrno>
#include <memory>

#include <fcntl.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/screen_capture.hpp"
#include "ocr/ocr_engine.hpp"

extern char** environ;

namespace tolvaro::bench {

// Test the result before calling it, since calling an empty std::function throws.
TextReader make_tesseract_stage(std::string* error) {
    ocr::OCREngine::Backends backends;
    // The bench times PP-OCR on its own; the cascade need not load it twice.
    backends.create_primary = [](std::string* e) -> std::unique_ptr<ocr::PrimaryOcr> {
        if (e) *e = "not used by the benchmark";
        return nullptr;
    };
    // std::function needs a copyable callable, so the engine is shared: copies of the reader use
    // the same one, and it lives until the last copy goes.
    auto engine = std::make_shared<ocr::OCREngine>("auto-detect", "eng", std::move(backends));
    if (!engine->tesseract_available()) {
        if (error) *error = "Tesseract was not found";
        return {};
    }
    return [engine](const cv::Mat& bgr) {
        return engine->extract_with_tesseract(bgr, &capture::ScreenCapture::preprocess_image);
    };
}

// `ok` must not be null. Text read before a failing exit is still returned, so check `ok` rather
// than for an empty string.
std::string run_tesseract_program(const std::string& png_path, bool* ok, const std::vector<std::string>& extra_env) {
    *ok = false;
    int fds[2];
    if (pipe(fds) != 0) return "";
    // These actions run in the child in the order added: stdout goes to the pipe, the unused read
    // end is closed, and stderr is discarded.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = png_path;
    char program[] = "tesseract";
    char out[] = "stdout";
    char lang_flag[] = "-l";
    char lang[] = "eng";
    char* argv[] = {program, path.data(), out, lang_flag, lang, nullptr};
    // `env` holds raw pointers into these strings, so they must stay unchanged until the spawn.
    // The extra entries go ahead of the inherited ones because lookups such as glibc's getenv take
    // the first match.
    std::vector<std::string> env_store(extra_env);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "tesseract", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds the write end open, the read loop below would never see end of file.
    close(fds[1]);
    std::string text;
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        // Drained before waitpid, because a child blocked on a full pipe would never exit.
        while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    if (rc != 0) return "";
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ocr::OCREngine::clean_text(text);
}

}  // namespace tolvaro::bench
