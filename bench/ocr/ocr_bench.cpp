// tolvaro-ocr-bench <folder> [--threads N] [--compare-unfused] [--ppocr-only] [--colour-detector] [--isolated]
//                   [--compare-limit N] [--compare-thresh T] [--gap-ms G]
//
// Reads every strip listed in <folder>/truth.tsv (file name, a tab, the exact
// text) with PP-OCR, with the cascade's Tesseract stage and with the plain
// Tesseract program, and prints accuracy, exact matches and median time per
// stage. The last line holds the headline figures of this run.
// --compare-unfused also times PP-OCR without its load-time graph rewrite,
// strip by strip in turn with the rewritten models, and prints the ratio.
// --ppocr-only leaves out both Tesseract stages (minutes of the run);
// --colour-detector gives the detector the colour image instead of its brightness.
// --isolated also reads every strip as the capture road prepares it for
// Tesseract (the subtitle's letters on black, the footage taken away) and as
// watch mode prepares it for PP-OCR (the footage dimmed round the letters,
// black beyond), in the same run.
// --compare-limit / --compare-thresh also read every strip with a second
// engine whose detector gets that shorter side / text threshold, strip by
// strip in turn with the first, and print both engines' figures, their
// ratio and each strip the two read differently.
// --gap-ms pauses G ms after each timed PP-OCR read, as readings come in watch
// mode, and prints the process's CPU per read, its pause included (what the
// runtime's threads burn after a read counts there).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>

#include "ocr/ppocr/ppocr_engine.hpp"
#include "watch/text_mask.hpp"
#include "startup/runtime_paths.hpp"
#include "tesseract_stage.hpp"
#include "text_metrics.hpp"

namespace {

using tolvaro::ocr::PpOcrEngine;
using tolvaro::ocr::PpOcrSettings;
using tolvaro::bench::edit_distance;

struct Strip {
    std::string name, truth;
    std::filesystem::path path;
    cv::Mat bgr;
};

struct StageFigures {
    std::string name;
    std::size_t edits = 0, truth_chars = 0;
    int exact = 0, count = 0;
    std::vector<double> ms;
    double accuracy() const { return truth_chars ? 100.0 * (1.0 - static_cast<double>(edits) / truth_chars) : 0; }

    // One strip read as `text` in `read_ms`; its edits.
    std::size_t add(const std::string& text, const std::string& truth, double read_ms) {
        const std::size_t e = edit_distance(text, truth);
        edits += e;
        truth_chars += truth.size();
        exact += e == 0;
        ++count;
        ms.push_back(read_ms);
        return e;
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

bool load_strips(const std::filesystem::path& folder, std::vector<Strip>& strips) {
    std::ifstream in(folder / "truth.tsv", std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", (folder / "truth.tsv").c_str());
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) {
            std::fprintf(stderr, "truth.tsv line %d: expected <file name><tab><text>\n", number);
            return false;
        }
        Strip s{line.substr(0, tab), line.substr(tab + 1), folder / line.substr(0, tab), {}};
        s.bgr = cv::imread(s.path.string(), cv::IMREAD_COLOR);
        if (s.bgr.empty()) {
            std::fprintf(stderr, "cannot read image %s (truth.tsv line %d)\n", s.path.c_str(), number);
            return false;
        }
        strips.push_back(std::move(s));
    }
    if (strips.empty()) {
        std::fprintf(stderr, "%s lists no strips\n", (folder / "truth.tsv").c_str());
        return false;
    }
    return true;
}

// One untimed warm-up read of the first strip of each size (the runtime sets
// itself up for each new input shape), then every strip timed once.
StageFigures measure(const std::string& name, const std::vector<Strip>& strips,
                     const std::function<std::string(const Strip&)>& read, int gap_ms = 0) {
    StageFigures f;
    f.name = name;
    std::vector<cv::Size> warmed;
    for (const auto& s : strips)
        if (std::find(warmed.begin(), warmed.end(), s.bgr.size()) == warmed.end()) {
            warmed.push_back(s.bgr.size());
            read(s);
        }
    const double cpu_start = process_cpu_ms();
    for (const auto& s : strips) {
        const auto start = std::chrono::steady_clock::now();
        const std::string text = read(s);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        const std::size_t edits = f.add(text, s.truth, ms);
        if (edits) std::printf("  %-8s %s: \"%s\" (%zu edits)\n", name.c_str(), s.name.c_str(), text.c_str(), edits);
    }
    const double cpu_per_read = (process_cpu_ms() - cpu_start) / std::max(1, f.count);
    std::printf("%-8s accuracy=%.1f%% exact=%d/%d median_ms=%.1f", name.c_str(), f.accuracy(), f.exact, f.count,
                median(f.ms));
    if (gap_ms > 0) std::printf(" cpu_per_read_ms=%.1f (gap %d ms)", cpu_per_read, gap_ms);
    // Time grows with the strip's size, so each size gets its own median too.
    std::map<std::pair<int, int>, std::vector<double>> by_size;
    for (std::size_t i = 0; i < strips.size(); ++i) by_size[{strips[i].bgr.cols, strips[i].bgr.rows}].push_back(f.ms[i]);
    if (by_size.size() > 1)
        for (const auto& [size, ms] : by_size)
            std::printf(" %dx%d:%.1f(n=%zu)", size.first, size.second, median(ms), ms.size());
    std::printf("\n");
    std::fflush(stdout);
    return f;
}

std::string read_with(const PpOcrEngine& engine, const Strip& s, std::vector<double>* detect_ms = nullptr,
                      std::vector<double>* recognize_ms = nullptr) {
    cv::Mat rgb;
    cv::cvtColor(s.bgr, rgb, cv::COLOR_BGR2RGB);
    const auto result = engine.run(rgb);
    if (detect_ms) detect_ms->push_back(result.detect_ms);
    if (recognize_ms) recognize_ms->push_back(result.recognize_ms);
    return result.joined_text();
}

// The strip read by `engine` into `text`; the ms it took.
double timed_read(const PpOcrEngine& engine, const Strip& s, std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    text = read_with(engine, s);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Every strip as `prepare` makes it.
std::vector<Strip> prepared(const std::vector<Strip>& strips,
                            cv::Mat (*prepare)(const cv::Mat&, const tolvaro::watch::TextMask*)) {
    std::vector<Strip> out = strips;
    for (Strip& s : out) s.bgr = prepare(s.bgr, nullptr);
    return out;
}

// Both engines read each strip in turn, so a change in the machine's load
// between the two does not show up as a difference between them.
void compare_unfused(const PpOcrEngine& fused, PpOcrSettings settings, const std::vector<Strip>& strips) {
    settings.fuse_graph = false;
    std::string error;
    const auto unfused = PpOcrEngine::create(settings, &error);
    if (!unfused) {
        std::fprintf(stderr, "unfused PP-OCR could not start: %s\n", error.c_str());
        return;
    }
    std::vector<double> fused_ms, unfused_ms;
    int differing = 0;
    for (int round = 0; round < 2; ++round)
        for (const auto& s : strips) {
            std::string a, b;
            const double ta = timed_read(fused, s, a), tb = timed_read(*unfused, s, b);
            if (round == 0) continue;  // warm-up
            fused_ms.push_back(ta);
            unfused_ms.push_back(tb);
            differing += a != b;
        }
    const double f = median(fused_ms), u = median(unfused_ms);
    std::printf("ppocr rewrite: fused_median_ms=%.1f unfused_median_ms=%.1f unfused_load_ms=%.1f speedup=%.2f "
                "differing_texts=%d/%zu\n",
                f, u, unfused->load_ms(), f > 0 ? u / f : 0.0, differing, strips.size());
    std::fflush(stdout);
}

struct Comparison {
    int limit_side_len = 0;  // 0: as the first engine
    float det_db_thresh = 0;  // 0: as the first engine
    bool wanted() const { return limit_side_len > 0 || det_db_thresh > 0; }
};

// Like compare_unfused: both engines read each strip in turn, after one
// untimed round, so load drift falls on both alike.
void compare_detector(const PpOcrEngine& first, PpOcrSettings settings, const Comparison& other,
                      const std::vector<Strip>& strips) {
    if (other.limit_side_len > 0) settings.limit_side_len = other.limit_side_len;
    if (other.det_db_thresh > 0) settings.det_db_thresh = other.det_db_thresh;
    std::string error;
    const auto second = PpOcrEngine::create(settings, &error);
    if (!second) {
        std::fprintf(stderr, "second PP-OCR could not start: %s\n", error.c_str());
        return;
    }
    StageFigures a, b;
    std::vector<double> ratios;
    for (int round = 0; round < 2; ++round)
        for (const auto& s : strips) {
            std::string ta, tb;
            const double ma = timed_read(first, s, ta), mb = timed_read(*second, s, tb);
            if (round == 0) continue;  // warm-up
            a.add(ta, s.truth, ma);
            b.add(tb, s.truth, mb);
            ratios.push_back(ma > 0 ? mb / ma : 0);
            if (ta != tb)
                std::printf("  differs  %s: \"%s\" (%zu edits) / \"%s\" (%zu edits)\n", s.name.c_str(), ta.c_str(),
                            edit_distance(ta, s.truth), tb.c_str(), edit_distance(tb, s.truth));
        }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ppocr detector %dx%.2f against %dx%.2f: accuracy=%.2f/%.2f exact=%d/%d of %d "
                "median_ms=%.1f/%.1f ratio strip by strip min/median/max %.2f/%.2f/%.2f\n",
                first.settings().limit_side_len, first.settings().det_db_thresh, settings.limit_side_len,
                settings.det_db_thresh, a.accuracy(), b.accuracy(), a.exact, b.exact, a.count, median(a.ms),
                median(b.ms), ratios.empty() ? 0 : ratios.front(), median(ratios), ratios.empty() ? 0 : ratios.back());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <folder of PNG strips with truth.tsv> [--threads N] [--compare-unfused] [--ppocr-only] "
                     "[--colour-detector] [--isolated] [--compare-limit N] [--compare-thresh T] [--gap-ms G]\n",
                     argv[0]);
        return 2;
    }
    PpOcrSettings settings = PpOcrSettings::from_app_root(tolvaro::runtime_paths::app_root());
    bool with_unfused = false, ppocr_only = false, with_isolated = false;
    Comparison comparison;
    int gap_ms = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--compare-unfused") {
            with_unfused = true;
        } else if (flag == "--ppocr-only") {
            ppocr_only = true;
        } else if (flag == "--colour-detector") {
            settings.det_brightness = false;
        } else if (flag == "--isolated") {
            with_isolated = true;
        } else if (flag == "--compare-limit" && i + 1 < argc) {
            comparison.limit_side_len = std::atoi(argv[++i]);
            if (comparison.limit_side_len < 32 || comparison.limit_side_len > 4096) {
                std::fprintf(stderr, "--compare-limit needs a side of 32 to 4096 pixels\n");
                return 2;
            }
        } else if (flag == "--compare-thresh" && i + 1 < argc) {
            comparison.det_db_thresh = static_cast<float>(std::atof(argv[++i]));
            if (!(comparison.det_db_thresh > 0 && comparison.det_db_thresh < 1)) {
                std::fprintf(stderr, "--compare-thresh needs a probability between 0 and 1\n");
                return 2;
            }
        } else if (flag == "--gap-ms" && i + 1 < argc) {
            gap_ms = std::clamp(std::atoi(argv[++i]), 0, 10000);
        } else if (flag == "--threads" && i + 1 < argc) {
            settings.intra_op_threads = std::atoi(argv[++i]);
            if (settings.intra_op_threads <= 0) {
                std::fprintf(stderr, "--threads needs a positive number\n");
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    std::vector<Strip> strips;
    if (!load_strips(argv[1], strips)) return 1;
    std::printf("%zu strips from %s\n", strips.size(), argv[1]);

    std::string error;
    const auto load_start = std::chrono::steady_clock::now();
    const auto engine = PpOcrEngine::create(settings, &error);
    const double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start).count();
    if (!engine) {
        std::fprintf(stderr, "PP-OCR could not start: %s\n", error.c_str());
        return 1;
    }
    std::printf("ppocr model load %.1f ms, %d intra-op threads, %.0f MB resident after load\n", load_ms,
                settings.effective_threads(), peak_rss_mb());

    std::vector<double> detect_ms, recognize_ms;
    const StageFigures pp = measure(
        "ppocr", strips, [&](const Strip& s) { return read_with(*engine, s, &detect_ms, &recognize_ms); }, gap_ms);
    std::printf("ppocr    detect_median_ms=%.1f recognize_median_ms=%.1f peak_rss_mb=%.1f\n", median(detect_ms),
                median(recognize_ms), peak_rss_mb());
    std::vector<Strip> isolated;
    if (with_isolated) {
        const auto read = [&](const Strip& s) { return read_with(*engine, s); };
        isolated = prepared(strips, tolvaro::watch::isolate_subtitle);
        measure("ppocr_iso", isolated, read);
        measure("ppocr_dim", prepared(strips, tolvaro::watch::subtitle_for_reading), read);
    }
    // After the peak above, so the second engine does not count in it.
    if (with_unfused) compare_unfused(*engine, settings, strips);
    if (comparison.wanted()) compare_detector(*engine, settings, comparison, strips);
    if (ppocr_only) {
        std::printf("ppocr_accuracy=%.2f ppocr_exact=%d/%d ppocr_median_ms=%.1f\n", pp.accuracy(), pp.exact, pp.count,
                    median(pp.ms));
        return 0;
    }

    const auto stage_reader = tolvaro::bench::make_tesseract_stage(&error);
    if (!stage_reader) {
        std::fprintf(stderr, "Tesseract stage unavailable: %s\n", error.c_str());
        return 1;
    }
    const StageFigures stage = measure("stage", strips, [&](const Strip& s) { return stage_reader(s.bgr); });
    if (with_isolated) measure("stage_iso", isolated, [&](const Strip& s) { return stage_reader(s.bgr); });

    bool raw_ok = true;
    const StageFigures raw = measure("raw", strips, [&](const Strip& s) {
        bool ok = false;
        std::string text = tolvaro::bench::run_tesseract_program(s.path.string(), &ok);
        raw_ok = raw_ok && ok;
        return text;
    });
    if (!raw_ok) std::fprintf(stderr, "warning: the tesseract program failed on some strips\n");
    // Tesseract's OpenMP threads contend on a many-core machine; the same run
    // on one thread shows how much of the raw time that is.
    measure("raw_omp1", strips, [&](const Strip& s) {
        bool ok = false;
        return tolvaro::bench::run_tesseract_program(s.path.string(), &ok, {"OMP_THREAD_LIMIT=1"});
    });
    std::printf("peak_rss_mb=%.1f (this process; Tesseract runs as child processes)\n", peak_rss_mb());

    const double pp_median = median(pp.ms), stage_median = median(stage.ms), raw_median = median(raw.ms);
    std::printf("ppocr_accuracy=%.1f ppocr_median_ms=%.1f stage_accuracy=%.1f stage_median_ms=%.1f "
                "raw_accuracy=%.1f raw_median_ms=%.1f speedup_vs_raw=%.1f\n",
                pp.accuracy(), pp_median, stage.accuracy(), stage_median, raw.accuracy(), raw_median,
                pp_median > 0 ? raw_median / pp_median : 0.0);
    return 0;
}
