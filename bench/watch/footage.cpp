/*
 * Makes test bands from two separate layers: footage computed from a sample number, and a text
 * layer cut out of a rendered strip. The overlay can be made once and stamped onto many frames, so
 * the text stands still while the picture moves behind it. Samples count from 0 and may be asked
 * for in any order. Both layers share one size, which the masked copy relies on.
 */
#include "footage.hpp"

#include "strip_renderer.hpp"

#include <opencv2/imgproc.hpp>

namespace tolvaro::bench {

SubtitleOverlay subtitle_overlay(const std::vector<std::string>& lines) {
    StripStyle style;
    style.background = StripBackground::plain;
    style.width = FOOTAGE_WIDTH;
    style.height = FOOTAGE_HEIGHT;
    style.pixel_size = 34;
    const cv::Mat with = render_strip(lines, style);
    const cv::Mat without = render_strip({}, style);
    cv::Mat diff, where;
    // The two renders differ only in the text, so each pixel whose grey difference is above 0
    // belongs to it, soft edges included.
    cv::absdiff(with, without, diff);
    cv::cvtColor(diff, where, cv::COLOR_BGR2GRAY);
    return {with, where > 0};
}

cv::Mat draw_over(const cv::Mat& frame, const SubtitleOverlay& text) {
    cv::Mat out = frame.clone();
    text.picture.copyTo(out, text.where);
    return out;
}

cv::Mat moving_shapes(int sample) {
    cv::Mat frame(FOOTAGE_HEIGHT, FOOTAGE_WIDTH, CV_8UC3, cv::Scalar(40, 28, 22));
    const int shift = sample * 23;
    for (int i = 0; i < 14; ++i) {
        // Runs from -100 to 1059, so shapes slide in and out beyond the edges. Shape 3 at sample
        // 10 has (471 + 230) % 1160 - 100 = 601.
        const int x = (i * 157 + shift) % (FOOTAGE_WIDTH + 200) - 100;
        const int y = (i * 53) % FOOTAGE_HEIGHT;
        const cv::Scalar colour = i % 2 ? cv::Scalar(245, 245, 245) : cv::Scalar(40, 230, 240);
        switch (i % 4) {
            case 0: cv::circle(frame, {x, y}, 18 + i % 3 * 9, colour, cv::FILLED, cv::LINE_AA); break;
            case 1: cv::rectangle(frame, cv::Rect(x, y, 8 + i % 3 * 3, 60), colour, cv::FILLED); break;
            case 2: cv::line(frame, {x, y}, {x + 90, y + 40}, colour, 3, cv::LINE_AA); break;
            default: cv::rectangle(frame, cv::Rect(x, y, 70, 12), colour, cv::FILLED); break;
        }
    }
    return frame;
}

cv::Mat moving_rings(int sample) {
    cv::Mat frame(FOOTAGE_HEIGHT, FOOTAGE_WIDTH, CV_8UC3, cv::Scalar(51, 38, 28));
    constexpr int PERIOD = 110;
    const int shift = sample * 17 % PERIOD;
    // Starts at -1 so that a ring fills the gap the shift opens at the left.
    for (int k = -1; k * PERIOD < FOOTAGE_WIDTH + PERIOD; ++k) {
        const cv::Point centre(k * PERIOD + PERIOD / 2 + shift, FOOTAGE_HEIGHT / 2);
        // The + 3 keeps the remainder from going negative at k = -1, which gives radius 26.
        const int radius = 12 + 7 * ((k + 3) % 3);
        cv::circle(frame, centre, radius, cv::Scalar(0, 0, 0), 13, cv::LINE_AA);
        cv::circle(frame, centre, radius, cv::Scalar(255, 255, 255), 7, cv::LINE_AA);
    }
    return frame;
}

cv::Mat panning_photo(int sample) {
    static const cv::Mat photo = [] {
        StripStyle style;
        style.seed = 23;
        style.width = FOOTAGE_WIDTH + 1200;
        style.height = FOOTAGE_HEIGHT;
        return render_strip({}, style);
    }();
    // The photo is 1200 wider than the window, so offsets up to 1199 fit; sample 86 wraps to 4.
    // The clone keeps callers from drawing into the shared photo.
    return photo(cv::Rect(sample * 14 % 1200, 0, FOOTAGE_WIDTH, FOOTAGE_HEIGHT)).clone();
}

}  // namespace tolvaro::bench
