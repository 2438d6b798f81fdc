#pragma once
// The bands a watch run wrote (TOLVARO_BENCH_SAMPLES): index.tsv holds, one
// per line, the media moment in seconds and the PNG of that sample.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tolvaro::bench {

// Calls `visit(media_s, band)` for every sample in the order written (an
// unreadable PNG gives an empty band); false when the folder has no index.
inline bool for_each_sample(const std::string& folder,
                            const std::function<void(double media_s, const cv::Mat& band)>& visit) {
    std::ifstream index(folder + "/index.tsv");
    if (!index) return false;
    std::string line;
    while (std::getline(index, line)) {
        std::istringstream fields(line);
        double media_s = 0;
        std::string path;
        fields >> media_s >> path;
        visit(media_s, cv::imread(path, cv::IMREAD_UNCHANGED));
    }
    return true;
}

}  // namespace tolvaro::bench
