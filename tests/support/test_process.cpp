/*
 * Small helpers for locating built programs, making scratch folders, counting text and reading
 * files. Failures come back as empty strings rather than exceptions where a folder cannot be made
 * or a file cannot be opened.
 */
#include "support/test_process.hpp"

#include "support/utf8_paths.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro::testing {

std::string bin_path(const std::string& name) { return std::string(TOLVARO_TEST_BIN_DIR) + "/" + name; }

std::string make_temp_dir(const std::string& prefix) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path dir = base / (prefix + "-" + std::to_string(random() % 1000000000u));
        // False when the name is already taken, so only a folder created by this call is returned;
        // otherwise another random number is tried.
        if (fs::create_directory(dir, ec)) {
            return utf8_string(dir);
        }
    }
    return {};
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    // Advancing by one finds overlaps: "aa" occurs twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tolvaro::testing
