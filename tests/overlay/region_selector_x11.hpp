#pragma once

// The region selector on a private Xvfb through Qt's xcb platform, marked with
// real pointer input from xdotool and checked against the real grabber.
#include "capture/screen_capture.hpp"
#include "overlay/region_selector_window.hpp"
#include "support/x_session.hpp"
#include "ui_test_helpers.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvaro::testing {

// Generous: X round trips and repaints are slow on a loaded machine.
constexpr std::chrono::milliseconds X_TIMEOUT = std::chrono::seconds(20);

// Xvfb first, then the one QApplication on it; the monitors and per-screen
// factors are set before Qt reads the screens.
class XcbDesktop : public ::testing::Environment {
public:
    struct Layout {
        XSession::Options screen;
        // Arguments of `xrandr --setmonitor`, one list per monitor.
        std::vector<std::vector<std::string>> monitors;
        // QT_SCREEN_SCALE_FACTORS, naming those monitors; "" leaves it unset.
        std::string screen_factors;
    };

    explicit XcbDesktop(Layout layout) : _layout(std::move(layout)) {}

    static XSession& session() { return *_session; }

    void SetUp() override {
        _session = std::make_unique<XSession>(_layout.screen);
        ASSERT_TRUE(_session->ok()) << "Xvfb did not start";
        for (const auto& monitor : _layout.monitors) {
            std::vector<std::string> argv{"/usr/bin/xrandr", "--setmonitor"};
            argv.insert(argv.end(), monitor.begin(), monitor.end());
            ASSERT_EQ(_session->run(argv), 0);
        }
        ::setenv("DISPLAY", _session->display().c_str(), 1);
        if (!_layout.screen_factors.empty()) ::setenv("QT_SCREEN_SCALE_FACTORS", _layout.screen_factors.c_str(), 1);
        static int argc = 1;
        static char name[] = "test_region_selector_x11";
        static char* argv[] = {name, nullptr};
        _app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        _app.reset();
        _session.reset();
    }

private:
    Layout _layout;
    std::unique_ptr<QApplication> _app;
    static inline std::unique_ptr<XSession> _session;
};

inline CaptureRegion device_region(int left, int top, int width, int height) {
    CaptureRegion r;
    r.left = left;
    r.top = top;
    r.width = width;
    r.height = height;
    return r;
}

// Every pixel differs from its neighbours, so a grab one pixel off never
// matches.
inline cv::Mat test_pattern(int width, int height) {
    cv::Mat img(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            img.at<cv::Vec3b>(y, x) = {static_cast<uchar>((x * 7 + y) & 0xff),
                                       static_cast<uchar>((y * 13 + x * 3) & 0xff),
                                       static_cast<uchar>(((x + y) * 5 + 40) & 0xff)};
    return img;
}

// The selector shown, on top and holding the keyboard, as the controller leaves it.
inline ::testing::AssertionResult show_selector(overlay::RegionSelectorWindow& w) {
    w.show();
    w.raise();
    w.activateWindow();
    const int timeout = static_cast<int>(X_TIMEOUT.count());
    if (!QTest::qWaitForWindowExposed(&w, timeout)) return ::testing::AssertionFailure() << "selector never exposed";
    if (!QTest::qWaitForWindowActive(&w, timeout)) return ::testing::AssertionFailure() << "selector never active";
    return ::testing::AssertionSuccess();
}

// Where the pointer must go, in screen pixels, to reach a widget's centre.
inline QPoint device_centre(const QWidget* widget, const overlay::ScreenScale& scale) {
    const QWidget* window = widget->window();
    const QPoint at = widget->mapTo(window, widget->rect().center()) + window->geometry().topLeft();
    const CaptureRegion d = overlay::to_device_region(QRect(at, QSize(1, 1)), scale);
    return {d.left, d.top};
}

// Presses at the pixel `from`, drags to the pixel `to` and releases, waiting
// for the selector to see each step.
inline ::testing::AssertionResult mark_with_pointer(overlay::RegionSelectorWindow& w, QPoint from, QPoint to) {
    using Mode = overlay::RegionSelectorWindow::Mode;
    const XSession& x = XcbDesktop::session();
    auto px = [](int v) { return std::to_string(v); };
    if (x.xdotool({"mousemove", px(from.x()), px(from.y())}) != 0 || x.xdotool({"mousedown", "1"}) != 0)
        return ::testing::AssertionFailure() << "xdotool press failed";
    if (!qt_wait_until([&] { return w.mode == Mode::drawing; }, X_TIMEOUT))
        return ::testing::AssertionFailure() << "no press";
    if (x.xdotool({"mousemove", px(to.x()), px(to.y())}) != 0)
        return ::testing::AssertionFailure() << "xdotool move failed";
    // Within a logical pixel of the pointer's pixel.
    const int slack = static_cast<int>(w.screen_scale().ratio) + 1;
    if (!qt_wait_until([&] {
            const std::optional<CaptureRegion> r = w.selected_region();
            return r && std::abs(r->left + r->width - 1 - to.x()) <= slack &&
                   std::abs(r->top + r->height - 1 - to.y()) <= slack;
        }, X_TIMEOUT))
        return ::testing::AssertionFailure() << "the selection never followed the pointer";
    if (x.xdotool({"mouseup", "1"}) != 0) return ::testing::AssertionFailure() << "xdotool release failed";
    if (!qt_wait_until([&] { return w.mode == Mode::none; }, X_TIMEOUT))
        return ::testing::AssertionFailure() << "no release";
    return ::testing::AssertionSuccess();
}

// Each edge of `actual` within `tolerance` pixels of the same edge of `expected`.
inline ::testing::AssertionResult same_edges(const CaptureRegion& actual, const CaptureRegion& expected,
                                             int tolerance) {
    const int edges[][2] = {{actual.left, expected.left},
                            {actual.top, expected.top},
                            {actual.left + actual.width, expected.left + expected.width},
                            {actual.top + actual.height, expected.top + expected.height}};
    for (const auto& [a, e] : edges)
        if (std::abs(a - e) > tolerance)
            return ::testing::AssertionFailure()
                   << "region " << actual.left << "," << actual.top << " " << actual.width << "x" << actual.height
                   << ", expected " << expected.left << "," << expected.top << " " << expected.width << "x"
                   << expected.height;
    return ::testing::AssertionSuccess();
}

// The grab of `region` holds `pattern`, shown at `at`, pixel for pixel where
// the two overlap, and the overlap lacks at most `tolerance` pixels per edge.
inline ::testing::AssertionResult grab_holds_pattern(const CaptureRegion& region, const cv::Mat& pattern, QPoint at,
                                                     int tolerance) {
    const QRect wanted(region.left, region.top, region.width, region.height);
    const QRect shown(at, QSize(pattern.cols, pattern.rows));
    const QRect overlap = wanted & shown;
    if (overlap.width() < shown.width() - 2 * tolerance || overlap.height() < shown.height() - 2 * tolerance)
        return ::testing::AssertionFailure() << "the region misses the pattern";
    capture::ScreenCapture capture(region);
    cv::Mat grab;
    // The selector's window leaves the screen after its signals.
    const bool same = qt_wait_until([&] {
        grab = capture.capture();
        if (grab.rows != region.height || grab.cols != region.width) return false;
        const cv::Mat got = grab(cv::Rect(overlap.x() - region.left, overlap.y() - region.top, overlap.width(),
                                          overlap.height()));
        const cv::Mat want =
            pattern(cv::Rect(overlap.x() - at.x(), overlap.y() - at.y(), overlap.width(), overlap.height()));
        return cv::norm(got, want, cv::NORM_INF) == 0;
    }, X_TIMEOUT);
    if (!same) return ::testing::AssertionFailure() << "the grab does not hold the pattern at its place";
    return ::testing::AssertionSuccess();
}

// The selector's emerald border is on the screen along the edges of `region`:
// looked for on a row and a column through the region, away from its handles
// and badge, within `tolerance` pixels of each edge.
inline ::testing::AssertionResult border_drawn_at(const CaptureRegion& region, int tolerance) {
    // First and last pixel of the border colour on one line of a grab.
    auto span = [](const cv::Mat& line) {
        const cv::Vec3i emerald(0x99, 0xd3, 0x34);  // #34d399 as BGR
        std::optional<std::pair<int, int>> found;
        for (int i = 0; i < static_cast<int>(line.total()); ++i) {
            const cv::Vec3i px(line.rows == 1 ? line.at<cv::Vec3b>(0, i) : line.at<cv::Vec3b>(i, 0));
            if (cv::norm(px - emerald, cv::NORM_INF) > 24) continue;
            if (!found) found.emplace(i, i);
            found->second = i;
        }
        return found;
    };
    constexpr int MARGIN = 5;  // past the pen's reach beyond the edge, short of the badge above
    capture::ScreenCapture around(device_region(region.left - MARGIN, region.top - MARGIN, region.width + 2 * MARGIN,
                                                region.height + 2 * MARGIN));
    const int row = MARGIN + region.height / 4;
    const int column = MARGIN + region.width / 4;
    std::optional<std::pair<int, int>> across, down;
    const bool matched = qt_wait_until([&] {
        const cv::Mat grab = around.capture();
        if (grab.empty()) return false;
        across = span(grab.row(row));
        down = span(grab.col(column));
        auto near = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
        return across && down && near(across->first, MARGIN) && near(across->second, MARGIN + region.width - 1) &&
               near(down->first, MARGIN) && near(down->second, MARGIN + region.height - 1);
    }, X_TIMEOUT);
    if (matched) return ::testing::AssertionSuccess();
    auto show = [](const std::optional<std::pair<int, int>>& s) {
        return s ? std::to_string(s->first - MARGIN) + ".." + std::to_string(s->second - MARGIN) : std::string("none");
    };
    return ::testing::AssertionFailure() << "border across " << show(across) << ", down " << show(down)
                                         << " for a region of " << region.width << "x" << region.height;
}

}  // namespace tolvaro::testing
