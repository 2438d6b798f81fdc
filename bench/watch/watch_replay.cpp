// tolvaro-watch-replay <folder>
// Runs the watch detector over bands a watch run wrote (index.tsv: the media
// moment and the PNG of each sample, as the engine bench's video section
// writes them with TOLVARO_BENCH_SAMPLES) and prints, sample by sample, what
// it saw and when it reported a subtitle: for tuning it without a player.
#include "sample_index.hpp"
#include "watch/change_detector.hpp"
#include "watch/text_mask.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tolvaro-watch-replay <folder>\n");
        return 2;
    }
    tolvaro::watch::ChangeDetector detector;
    int reports = 0;
    const bool indexed = tolvaro::bench::for_each_sample(argv[1], [&](double media_s, const cv::Mat& band) {
        const auto signature = tolvaro::watch::band_signature(band);
        const bool reported = detector.observe(signature);
        const auto& seen = detector.last_observation();
        std::printf("%7.2f s  strokes %5.0f  standing %5d  shown %5d  pieces kept %5d of %5d%s%s\n", media_s,
                    signature.text_pixels, seen.standing, seen.shown, seen.kept, seen.standing,
                    seen.stands ? "  stands" : "", reported ? "  REPORT" : "");
        if (reported) {
            detector.accept();
            const cv::Rect columns = tolvaro::watch::text_columns(detector.read_strokes(), band.size());
            std::printf("          read columns %d..%d of %d\n", columns.x, columns.x + columns.width, band.cols);
            ++reports;
        }
    });
    if (!indexed) {
        std::fprintf(stderr, "no index.tsv in %s\n", argv[1]);
        return 1;
    }
    std::printf("%d reports\n", reports);
    return 0;
}
