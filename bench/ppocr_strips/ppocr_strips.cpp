// tolvaro-ppocr-strips <folder>
//
// Reads every strip listed in <folder>/truth.tsv (file name, a tab, the exact
// text) with the shipped PP-OCR models and prints the model load time, the
// accuracy, the exact matches and the median time per strip. Free of POSIX
// and of Tesseract, so the Windows build under Wine reads the very strips the
// native build rendered and the two lines compare directly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr/ppocr/ppocr_engine.hpp"
#include "startup/runtime_paths.hpp"
#include "text_metrics.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Strip {
    std::string name, truth;
    cv::Mat rgb;
};

bool load_strips(const std::filesystem::path& folder, std::vector<Strip>& strips) {
    std::ifstream in(folder / "truth.tsv", std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", (folder / "truth.tsv").string().c_str());
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto tab = line.find('\t');
        if (line.empty() || tab == std::string::npos || tab == 0) continue;
        const cv::Mat bgr = cv::imread((folder / line.substr(0, tab)).string(), cv::IMREAD_COLOR);
        if (bgr.empty()) {
            std::fprintf(stderr, "cannot read image %s\n", line.substr(0, tab).c_str());
            return false;
        }
        Strip s{line.substr(0, tab), line.substr(tab + 1), {}};
        cv::cvtColor(bgr, s.rgb, cv::COLOR_BGR2RGB);
        strips.push_back(std::move(s));
    }
    return !strips.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder of strips with truth.tsv>\n", argv[0]);
        return 2;
    }
    std::vector<Strip> strips;
    if (!load_strips(argv[1], strips)) return 1;

    std::string error;
    const auto load_start = Clock::now();
    const auto engine =
        tolvaro::ocr::PpOcrEngine::create(tolvaro::ocr::PpOcrSettings::from_app_root(tolvaro::runtime_paths::app_root()),
                                          &error);
    const double load_ms = ms_since(load_start);
    if (!engine) {
        std::fprintf(stderr, "PP-OCR could not start: %s\n", error.c_str());
        return 1;
    }
    const auto read = [&](const Strip& s) { return engine->run(s.rgb).joined_text(); };
    // One untimed read first: the runtime sets itself up on its first input.
    read(strips.front());
    std::size_t edits = 0, truth_chars = 0;
    int exact = 0;
    std::vector<double> ms;
    for (const auto& s : strips) {
        const auto start = Clock::now();
        const std::string text = read(s);
        ms.push_back(ms_since(start));
        const std::size_t e = tolvaro::bench::edit_distance(text, s.truth);
        edits += e;
        truth_chars += s.truth.size();
        exact += e == 0;
        if (e) std::printf("  %s: \"%s\" (%zu edits)\n", s.name.c_str(), text.c_str(), e);
    }
    std::printf("ppocr strips=%zu load_ms=%.0f accuracy=%.1f%% exact=%d/%zu median_ms=%.1f\n", strips.size(), load_ms,
                truth_chars ? 100.0 * (1.0 - static_cast<double>(edits) / truth_chars) : 0.0, exact, strips.size(),
                median(ms));
    return 0;
}
