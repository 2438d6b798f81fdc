// GDI grabber: the screen DC spans the whole virtual desktop, whose origin is
// the primary monitor's top-left corner, so negative coordinates are valid.
#include "capture/screen_grabber.hpp"

#include "capture/screen_capture.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <memory>

namespace tolvaro::capture {

namespace {

// GetDC(nullptr) hands out a shared screen DC that must go back through ReleaseDC, while the
// memory DC below is created here and needs DeleteDC.
struct ScreenDc {
    HDC dc = GetDC(nullptr);
    ~ScreenDc() {
        if (dc) ReleaseDC(nullptr, dc);
    }
};
struct MemoryDc {
    HDC dc;
    explicit MemoryDc(HDC like) : dc(CreateCompatibleDC(like)) {}
    ~MemoryDc() {
        if (dc) DeleteDC(dc);
    }
};
struct Bitmap {
    HBITMAP bitmap;
    Bitmap(HDC like, int w, int h) : bitmap(CreateCompatibleBitmap(like, w, h)) {}
    ~Bitmap() {
        if (bitmap) DeleteObject(bitmap);
    }
};
// GDI does not delete a bitmap that is still selected into a DC, so the destructor puts the
// previous object back before Bitmap's destructor runs.
struct Selection {
    HDC dc;
    HGDIOBJ previous;
    Selection(HDC d, HGDIOBJ object) : dc(d), previous(SelectObject(d, object)) {}
    ~Selection() { SelectObject(dc, previous); }
};

std::string last_error(const char* what) { return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"; }

class GdiGrabber final : public ScreenGrabber {
public:
    std::optional<CaptureRegion> desktop(std::string* error) override {
        const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        if (vw <= 0 || vh <= 0) {
            if (error) *error = "no virtual screen";
            return std::nullopt;
        }
        return CaptureRegion{.top = GetSystemMetrics(SM_YVIRTUALSCREEN), .left = GetSystemMetrics(SM_XVIRTUALSCREEN),
                             .width = vw, .height = vh};
    }

    cv::Mat grab_bgra(int left, int top, int width, int height, std::string* error) override {
        auto fail = [&](std::string why) {
            if (error) *error = std::move(why);
            return cv::Mat();
        };
        if (width <= 0 || height <= 0) return fail("empty rectangle");
        // A failing desktop() has already set the error, so this returns directly: fail would
        // overwrite the message.
        const std::optional<CaptureRegion> bounds = desktop(error);
        if (!bounds) return cv::Mat();
        const CaptureRegion visible =
            clip_region({.top = top, .left = left, .width = width, .height = height}, *bounds);
        if (!visible.is_valid()) return fail("the rectangle lies outside the desktop");
        const int x0 = visible.left, y0 = visible.top, w = visible.width, h = visible.height;

        ScreenDc screen;
        if (!screen.dc) return fail(last_error("GetDC"));
        MemoryDc memory(screen.dc);
        if (!memory.dc) return fail(last_error("CreateCompatibleDC"));
        // Made from the screen DC because a fresh memory DC holds a monochrome bitmap, and one
        // compatible with it would lose the colours.
        Bitmap bitmap(screen.dc, w, h);
        if (!bitmap.bitmap) return fail(last_error("CreateCompatibleBitmap"));
        {
            // The block ends the selection before GetDIBits, which requires that the bitmap is not
            // selected into a DC.
            Selection select(memory.dc, bitmap.bitmap);
            // The source position is in virtual desktop coordinates and may be negative.
            // CAPTUREBLT brings layered windows into the copy.
            if (!BitBlt(memory.dc, 0, 0, w, h, screen.dc, static_cast<int>(x0), static_cast<int>(y0),
                        SRCCOPY | CAPTUREBLT))
                return fail(last_error("BitBlt"));
        }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;  // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // At 32 bits a row takes exactly w * 4 bytes with no padding, as in the continuous buffer
        // of a new CV_8UC4 Mat, so GetDIBits can write straight into it.
        cv::Mat part(h, w, CV_8UC4);
        // The return value is the number of rows copied, so anything but h counts as a failure.
        if (GetDIBits(memory.dc, bitmap.bitmap, 0, static_cast<UINT>(h), part.data, &info, DIB_RGB_COLORS) != h)
            return fail(last_error("GetDIBits"));
        // BI_RGB leaves the fourth byte of each pixel unused, so the alpha is set to opaque here.
        part.forEach<cv::Vec4b>([](cv::Vec4b& px, const int*) { px[3] = 255; });
        return part;
    }
};

}  // namespace

std::unique_ptr<ScreenGrabber> ScreenGrabber::open(std::string* error) {
    (void)error;
    return std::make_unique<GdiGrabber>();
}

}  // namespace tolvaro::capture
