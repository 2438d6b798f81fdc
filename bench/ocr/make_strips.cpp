// Writes a folder of subtitle strips and their truth.tsv for tolvaro-ocr-bench.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "strip_renderer.hpp"

// Returns 2 for a wrong command line, 1 when a folder or file cannot be written, and 0 once the
// whole set is on disk.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [--count N] [--seed S]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    int count = 24;
    unsigned seed = 7;
    // Options come as pairs of flag and value, hence the step of 2.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--count") count = std::atoi(argv[i + 1]);
        else if (flag == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    // atoi turns text that is no number into 0, so "--count abc" is refused here as well.
    if (count <= 0) {
        std::fprintf(stderr, "--count must be positive\n");
        return 2;
    }
    std::error_code ec;
    // A folder that already exists is no error; strips of the same name are then overwritten.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    std::ofstream truth(folder / "truth.tsv", std::ios::binary | std::ios::trunc);
    for (const auto& sample : tolvaro::bench::make_strip_set(count, seed)) {
        const cv::Mat strip = tolvaro::bench::render_strip(sample.lines, sample.style);
        if (!cv::imwrite((folder / sample.file_name).string(), strip)) {
            std::fprintf(stderr, "cannot write %s\n", (folder / sample.file_name).c_str());
            return 1;
        }
        // The row follows the saved image, so truth.tsv never lists a strip whose writing failed.
        truth << sample.file_name << '\t' << sample.truth() << '\n';
    }
    // Rows may still sit in the stream's buffer; flushing first lets a full disk show in the check
    // below.
    truth.flush();
    if (!truth) {
        std::fprintf(stderr, "cannot write %s\n", (folder / "truth.tsv").c_str());
        return 1;
    }
    std::printf("%d strips in %s\n", count, folder.c_str());
    return 0;
}
