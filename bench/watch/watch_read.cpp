// tolvaro-watch-read <folder> <cues.srt> [--threads N] [--write DIR]
// Replays the watch detector over the bands a watch run wrote (as
// tolvaro-watch-replay does) and reads every band it reports with PP-OCR, as
// grabbed, as the watcher prepares it for PP-OCR and as isolated for
// Tesseract, against the cue on the screen
// at that moment: for tuning the preparation without a player, on the same
// bands for all. --write puts each band read, in each way, into DIR.
#include "media/subtitle_video.hpp"
#include "ocr/ppocr/ppocr_engine.hpp"
#include "startup/runtime_paths.hpp"
#include "sample_index.hpp"
#include "watch/change_detector.hpp"
#include "watch/text_mask.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using tolvaro::ocr::PpOcrEngine;
using tolvaro::ocr::PpOcrSettings;
namespace watch = tolvaro::watch;

std::string read_band(const PpOcrEngine& engine, const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return engine.run(rgb).joined_text();
}

struct Way {
    std::string name;
    std::function<cv::Mat(const cv::Mat& bgr, const watch::TextMask& standing)> prepare;
    int exact = 0, read = 0;
    double similarity = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tolvaro-watch-read <folder> <cues.srt> [--threads N] [--write DIR]\n");
        return 2;
    }
    PpOcrSettings settings = PpOcrSettings::from_app_root(tolvaro::runtime_paths::app_root());
    std::string write_dir;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--threads" && i + 1 < argc) {
            settings.intra_op_threads = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--write" && i + 1 < argc) {
            write_dir = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    const std::vector<tolvaro::testing::Cue> cues = tolvaro::testing::read_srt(argv[2]);
    if (cues.empty()) {
        std::fprintf(stderr, "no cues in %s\n", argv[2]);
        return 1;
    }
    std::string error;
    const auto engine = PpOcrEngine::create(settings, &error);
    if (!engine) {
        std::fprintf(stderr, "PP-OCR could not start: %s\n", error.c_str());
        return 1;
    }
    std::vector<Way> ways = {
        {"grabbed", [](const cv::Mat& bgr, const watch::TextMask&) { return bgr; }},
        {"prepared", [](const cv::Mat& bgr, const watch::TextMask& standing) {
             return watch::subtitle_for_reading(bgr, &standing);
         }},
        {"isolated", [](const cv::Mat& bgr, const watch::TextMask& standing) {
             return watch::isolate_subtitle(bgr, &standing);
         }},
    };
    watch::ChangeDetector detector;
    int reports = 0;
    const bool indexed = tolvaro::bench::for_each_sample(argv[1], [&](double media_s, const cv::Mat& band) {
        if (band.empty() || !detector.observe(watch::band_signature(band))) return;
        detector.accept();
        ++reports;
        // The band as the watcher hands it on: the text's columns, and what
        // stood of the strokes within them.
        const watch::TextMask strokes = detector.read_strokes();
        const cv::Rect columns = watch::text_columns(strokes, band.size());
        cv::Mat bgr;
        if (band.channels() == 4) cv::cvtColor(band(columns), bgr, cv::COLOR_BGRA2BGR);
        else bgr = band(columns).clone();
        const watch::TextMask standing = watch::within_columns(strokes, columns);
        const tolvaro::testing::Cue* cue = nullptr;
        for (const auto& c : cues)
            if (media_s >= c.start_s - 0.1 && media_s < c.end_s + 0.1) cue = &c;
        std::printf("%7.2f s  cue %s\n", media_s, cue ? cue->text.c_str() : "(none)");
        for (Way& way : ways) {
            const cv::Mat prepared = way.prepare(bgr, standing);
            if (!write_dir.empty())
                cv::imwrite(write_dir + "/" + std::to_string(reports) + "-" + way.name + ".png", prepared);
            const std::string text = read_band(*engine, prepared);
            const bool exact = cue && tolvaro::testing::normalised_text(text) ==
                                          tolvaro::testing::normalised_text(cue->text);
            if (cue) {
                ++way.read;
                way.exact += exact;
                way.similarity += tolvaro::testing::text_similarity(text, cue->text);
            }
            std::printf("    %-9s %s \"%s\"\n", way.name.c_str(), exact ? "exact" : (cue ? "near " : "gap  "), text.c_str());
        }
    });
    if (!indexed) {
        std::fprintf(stderr, "no index.tsv in %s\n", argv[1]);
        return 1;
    }
    std::printf("%d reports\n", reports);
    for (const Way& way : ways)
        std::printf("%-9s exact %d of %d, mean similarity %.3f\n", way.name.c_str(), way.exact, way.read,
                    way.read ? way.similarity / way.read : 0.0);
    return 0;
}
