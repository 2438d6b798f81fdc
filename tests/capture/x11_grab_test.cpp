// Grabs from a private Xvfb whose pixels the test puts there itself: one wide
// screen split into two monitors, as a two-monitor desktop looks to X11.
#include "capture/screen_capture.hpp"
#include "capture/screen_grabber.hpp"
#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

using namespace tolvaro;
using namespace tolvaro::testing;
using capture::ScreenCapture;

namespace {

// The whole screen. SetUp splits it into two monitors of 1920 columns each, so the seam lies at x
// = 1920 and the right monitor covers x 1920 to 3839.
constexpr int SCREEN_W = 3840;
constexpr int SCREEN_H = 1080;

int run(const std::vector<std::string>& argv) {
    ChildProcess p(argv);
    return p.wait(std::chrono::seconds(30));
}

// Owns one X server process. `display` stays empty if no number turns up in the log within 60
// seconds; the fixture's SetUp checks for that.
class Xvfb {
public:
    Xvfb() {
        _dir = make_temp_dir("tolvaro-xvfb");
        const std::string log = _dir + "/xvfb.log";
        // -displayfd picks a free display and writes its number to stdout.
        _process = ChildProcess({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                 std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24", "-noreset",
                                 "-nolisten", "tcp"},
                                {}, "", log);
        // Its stderr shares the log, so look for a line of digits alone.
        wait_until(
            [&] {
                std::istringstream lines(read_file(log));
                for (std::string line; std::getline(lines, line);) {
                    // all_of is true for an empty range, so the empty line needs its own test. The
                    // unsigned char matters because isdigit is undefined for negative values.
                    if (line.empty() || !std::all_of(line.begin(), line.end(), [](unsigned char ch) {
                            return std::isdigit(ch);
                        }))
                        continue;
                    display = ":" + line;
                    return true;
                }
                return false;
            },
            std::chrono::seconds(60));
    }
    std::string display;

private:
    std::string _dir;
    ChildProcess _process;
};

// Solid-colour windows placed at exact positions (override-redirect: no
// window manager moves them).
class Painter {
public:
    explicit Painter(const std::string& display) : _c(xcb_connect(display.c_str(), nullptr)) {
        // Points into the setup data that belongs to the connection, so it is valid only until the
        // destructor disconnects.
        _screen = xcb_setup_roots_iterator(xcb_get_setup(_c)).data;
    }
    ~Painter() { xcb_disconnect(_c); }
    bool ok() const { return !xcb_connection_has_error(_c); }

    void window(int x, int y, int w, int h, uint32_t rgb) {
        xcb_window_t id = xcb_generate_id(_c);
        // X11 reads these in the order of the mask bits, lowest first: the background pixel, then
        // override-redirect = 1. The colour is used as the pixel value directly, which relies on
        // the 24-bit screen.
        uint32_t values[] = {rgb, 1};
        xcb_create_window(_c, XCB_COPY_FROM_PARENT, id, _screen->root, static_cast<int16_t>(x),
                          static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, _screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(_c, id);
        // Requests are buffered on the client side. Without the flush the window might never reach
        // the server while the test polls over another connection.
        xcb_flush(_c);
    }

    // Asks the server at each call, so it follows a resize; -1 means no reply. The reply is
    // malloc'ed by xcb and must be freed here.
    int root_width() {
        auto* reply = xcb_get_geometry_reply(_c, xcb_get_geometry(_c, _screen->root), nullptr);
        int width = reply ? reply->width : -1;
        std::free(reply);
        return width;
    }
    // The width sent when the connection was made; a later resize does not change it.
    int setup_width() const { return _screen->width_in_pixels; }

private:
    xcb_connection_t* _c;
    xcb_screen_t* _screen;
};

// Reverses the bytes into OpenCV's channel order: RED 0xd02010 becomes {0x10, 0x20, 0xd0}.
cv::Vec3b bgr(uint32_t rgb) {
    return {static_cast<uchar>(rgb & 0xff), static_cast<uchar>((rgb >> 8) & 0xff),
            static_cast<uchar>((rgb >> 16) & 0xff)};
}

constexpr uint32_t RED = 0xd02010, GREEN = 0x20c040, BLUE = 0x1030e0, YELLOW = 0xe0d020;

class X11Grab : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", x.display.c_str(), 1);
        ASSERT_TRUE(painter.ok());
        // The geometry reads width/mm x height/mm + x + y, and "none" ties the monitor to no
        // output.
        ASSERT_EQ(run({"/usr/bin/xrandr", "--display", x.display, "--setmonitor", "left", "1920/508x1080/286+0+0",
                       "none"}),
                  0);
        ASSERT_EQ(run({"/usr/bin/xrandr", "--display", x.display, "--setmonitor", "right",
                       "1920/508x1080/286+1920+0", "none"}),
                  0);
    }

    // Polls until the window server has painted what the test expects.
    cv::Mat grab_when(const CaptureRegion& region, int row, int col, cv::Vec3b expected) {
        ScreenCapture capture(region);
        cv::Mat img;
        wait_until(
            [&] {
                img = capture.capture();
                // The empty test must come first, as at() needs a pixel to read. Row and column
                // count from the corner of the grabbed image, not of the screen.
                return !img.empty() && img.at<cv::Vec3b>(row, col) == expected;
            },
            std::chrono::seconds(20));
        // After a time-out this is simply the last image, so a missing window shows up in the
        // caller's checks.
        return img;
    }

    // Order matters: the painter connects to the display that x has started, and is destroyed
    // before it.
    Xvfb x;
    Painter painter{x.display};
};

// The area must lie inside the image. Each comparison adds 0 or 1.
int count_pixels(const cv::Mat& img, const cv::Rect& area, cv::Vec3b colour) {
    int n = 0;
    for (int r = area.y; r < area.y + area.height; ++r)
        for (int c = area.x; c < area.x + area.width; ++c) n += img.at<cv::Vec3b>(r, c) == colour;
    return n;
}

}  // namespace

// A display that cannot be reached: the X11 grabber's failure, never an image.
TEST(ScreenCapture, UnreachableScreenIsACaptureError) {
    ::setenv("DISPLAY", ":65000", 1);
    LogCapture logs;
    ScreenCapture capture(CaptureRegion{.top = 0, .left = 0, .width = 10, .height = 10});
    EXPECT_TRUE(capture.capture().empty());
    EXPECT_EQ(logs.count("Capture error: ", 40), 1);
}

TEST_F(X11Grab, ReadsKnownWindowsOnBothMonitors) {
    painter.window(100, 200, 300, 60, RED);
    painter.window(1920 + 700, 900, 400, 90, GREEN);

    cv::Mat left = grab_when({.top = 200, .left = 100, .width = 300, .height = 60}, 30, 150, bgr(RED));
    ASSERT_EQ(left.size(), cv::Size(300, 60));
    EXPECT_EQ(left.type(), CV_8UC3);
    EXPECT_EQ(count_pixels(left, {0, 0, 300, 60}, bgr(RED)), 300 * 60);

    // Starts 10 pixels left of and above the green window, so the window fills columns 10 to 409
    // and rows 10 to 99 of the image.
    cv::Mat right = grab_when({.top = 890, .left = 1920 + 690, .width = 420, .height = 100}, 50, 200, bgr(GREEN));
    ASSERT_EQ(right.size(), cv::Size(420, 100));
    EXPECT_EQ(count_pixels(right, {10, 10, 400, 90}, bgr(GREEN)), 400 * 90);
    EXPECT_EQ(count_pixels(right, {0, 0, 420, 10}, bgr(GREEN)), 0);
}

TEST_F(X11Grab, RegionAcrossTheMonitorSeam) {
    painter.window(1800, 300, 120, 40, RED);
    painter.window(1920, 300, 120, 40, BLUE);
    // Waits on column 200, in the blue half. Blue was requested after red on the same connection,
    // so red has been handled by then too.
    cv::Mat img = grab_when({.top = 300, .left = 1800, .width = 240, .height = 40}, 20, 200, bgr(BLUE));
    ASSERT_EQ(img.size(), cv::Size(240, 40));
    EXPECT_EQ(count_pixels(img, {0, 0, 120, 40}, bgr(RED)), 120 * 40);
    EXPECT_EQ(count_pixels(img, {120, 0, 120, 40}, bgr(BLUE)), 120 * 40);
}

TEST_F(X11Grab, OverhangingAndNegativeRegionsAreClippedToTheDesktop) {
    painter.window(SCREEN_W - 100, SCREEN_H - 100, 100, 100, BLUE);
    painter.window(0, 0, 80, 60, YELLOW);

    // Past the right and bottom edges: only the part on the desktop.
    cv::Mat corner = grab_when({.top = SCREEN_H - 50, .left = SCREEN_W - 60, .width = 100, .height = 80}, 10, 10,
                               bgr(BLUE));
    ASSERT_EQ(corner.size(), cv::Size(60, 50));
    EXPECT_EQ(count_pixels(corner, {0, 0, 60, 50}, bgr(BLUE)), 60 * 50);

    // A region saved on a layout with a monitor left of and above this one.
    cv::Mat negative = grab_when({.top = -20, .left = -50, .width = 100, .height = 60}, 10, 10, bgr(YELLOW));
    ASSERT_EQ(negative.size(), cv::Size(50, 40));
    EXPECT_EQ(count_pixels(negative, {0, 0, 50, 40}, bgr(YELLOW)), 50 * 40);

    // Far larger than the desktop (a settings file edited by hand): the
    // desktop's size, not the region's.
    ScreenCapture huge(CaptureRegion{.top = -8000, .left = -8000, .width = 64000, .height = 64000});
    // Starts as a failure, so the check below passes only if the capture writes `none`.
    capture::GrabFailure failure = capture::GrabFailure::screen_error;
    cv::Mat all = huge.capture(&failure);
    EXPECT_EQ(failure, capture::GrabFailure::none);
    ASSERT_EQ(all.size(), cv::Size(SCREEN_W, SCREEN_H));
    EXPECT_EQ(all.at<cv::Vec3b>(10, 10), bgr(YELLOW));

    // Wholly off the desktop: nothing grabbed, and the reason says so.
    LogCapture logs;
    ScreenCapture away(CaptureRegion{.top = 0, .left = -3000, .width = 200, .height = 50});
    EXPECT_TRUE(away.capture(&failure).empty());
    EXPECT_EQ(failure, capture::GrabFailure::off_screen);
    EXPECT_EQ(logs.count("Capture region lies outside the desktop."), 1);
    std::string error;
    // Calls the grabber directly, to check the error text it gives by itself.
    auto grabber = capture::ScreenGrabber::open(&error);
    ASSERT_TRUE(grabber) << error;
    EXPECT_TRUE(grabber->grab_bgra(-3000, 0, 200, 50, &error).empty());
    EXPECT_EQ(error, "the rectangle lies outside the desktop");
    EXPECT_EQ(ScreenCapture::desktop(), (CaptureRegion{.top = 0, .left = 0, .width = SCREEN_W, .height = SCREEN_H}));
}

TEST_F(X11Grab, FollowsTheCurrentRootSizeAfterTheLayoutShrinks) {
    painter.window(1800, 0, 120, 50, RED);
    // Only waits for the paint; the image is not needed. The window ends at x = 1919, so it is
    // still on the desktop after the shrink.
    grab_when({.top = 0, .left = 1800, .width = 120, .height = 50}, 10, 10, bgr(RED));
    // Drop the right monitor: the root window shrinks, the setup data does not.
    run({"/usr/bin/xrandr", "--display", x.display, "--delmonitor", "right"});
    // Removing the monitor does not resize the screen; --fb does. The two asserts below check the
    // effect of both commands.
    run({"/usr/bin/xrandr", "--display", x.display, "--fb", "1920x1080"});
    ASSERT_EQ(painter.root_width(), 1920);
    // The two widths must differ here, or a grabber that used the stale one would pass as well.
    ASSERT_EQ(painter.setup_width(), SCREEN_W);

    LogCapture logs;
    // Covers x 1800 to 2039, of which only 1800 to 1919 remain: 120 columns.
    ScreenCapture capture(CaptureRegion{.top = 0, .left = 1800, .width = 240, .height = 50});
    cv::Mat img;
    ASSERT_TRUE(wait_until(
        [&] {
            img = capture.capture();
            return !img.empty() && img.cols == 120 && img.at<cv::Vec3b>(10, 10) == bgr(RED);
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(img.size(), cv::Size(120, 50));
    EXPECT_EQ(logs.count("Capture error"), 0);
}
