// tolvaro-footage-strips <folder> [--per-line N]
// Writes PNG strips of subtitle lines over busy footage (bright shapes moving
// behind the text, a busy photo panning), each line over N frames of each,
// once as grabbed and once as watch mode prepares it ("watched_"), and
// truth.tsv, for tolvaro-ocr-bench.
#include "footage.hpp"
#include "watch/text_mask.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::vector<std::vector<std::string>> LINES = {
    {"Where were you last night?"},
    {"I waited for hours at the station."},
    {"We have to leave before the storm,", "or nobody gets out of here."},
    {"Then go."},
    {"Nobody told me the bridge was closed."},
    {"Keep your voice down, they are listening."},
    {"She never came back for the letters,", "and I never asked why."},
    {"How much longer do we have to wait?"},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [--per-line N]\n", argv[0]);
        return 2;
    }
    int per_line = 3;
    if (argc == 4 && std::string(argv[2]) == "--per-line") per_line = std::max(1, std::atoi(argv[3]));
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::ofstream truth(folder / "truth.tsv", std::ios::binary);
    using Footage = cv::Mat (*)(int);
    // Each strip also as watch mode hands it to recognition: the footage
    // that moved since the sample before taken away.
    const auto as_watched = [](const cv::Mat& before, const cv::Mat& now) {
        using namespace tolvaro::watch;
        TextMask stood = text_mask(now, 1);
        stood.strokes &= text_mask(before, 1).strokes;
        return isolate_subtitle(now, &stood);
    };
    const std::pair<const char*, Footage> kinds[] = {{"shapes", tolvaro::bench::moving_shapes},
                                                     {"photo", tolvaro::bench::panning_photo}};
    int written = 0;
    for (std::size_t line = 0; line < LINES.size(); ++line) {
        const auto text = tolvaro::bench::subtitle_overlay(LINES[line]);
        std::string joined;
        for (const auto& part : LINES[line]) joined += (joined.empty() ? "" : " ") + part;
        for (const auto& [kind, footage] : kinds)
            for (int frame = 0; frame < per_line; ++frame) {
                const std::string name =
                    std::string(kind) + "_" + std::to_string(line) + "_" + std::to_string(frame) + ".png";
                const int sample = static_cast<int>(line) * 7 + frame * 3 + 1;
                const cv::Mat band = tolvaro::bench::draw_over(footage(sample), text);
                const cv::Mat watched = as_watched(tolvaro::bench::draw_over(footage(sample - 1), text), band);
                for (const auto& [prefix, image] : {std::pair{"", band}, std::pair{"watched_", watched}}) {
                    if (!cv::imwrite((folder / (prefix + name)).string(), image)) {
                        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
                        return 1;
                    }
                    truth << prefix << name << '\t' << joined << '\n';
                    ++written;
                }
            }
    }
    std::printf("%d strips in %s\n", written, folder.c_str());
    return 0;
}
