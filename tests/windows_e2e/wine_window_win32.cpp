// Two Windows programs of the end-to-end case in one, run under Wine:
//   tolvaro-test-wine-window subtitle X Y W H TEXT
//     a borderless window that shows TEXT as a subtitle (white on black) and
//     never takes the focus;
//   tolvaro-test-wine-window keys X Y W H LOG
//     a window titled "Tolvaro key target" that writes every key it receives
//     to LOG, one line each: "key <virtual key> ctrl=<0|1> shift=<0|1>", and
//     "focus 1" when it gets the keyboard focus, "focus 0 to ..." with the
//     title and class of the window that takes it.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring g_text;
FILE* g_log = nullptr;

LRESULT CALLBACK subtitle_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        RECT area;
        GetClientRect(window, &area);
        FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        HFONT font = CreateFontW(-44, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"DejaVu Sans");
        HGDIOBJ old = SelectObject(dc, font);
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkMode(dc, TRANSPARENT);
        DrawTextW(dc, g_text.c_str(), -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        SelectObject(dc, old);
        DeleteObject(font);
        EndPaint(window, &ps);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK keys_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        std::fprintf(g_log, "key %u ctrl=%d shift=%d\n", static_cast<unsigned>(wparam),
                     (GetKeyState(VK_CONTROL) & 0x8000) ? 1 : 0, (GetKeyState(VK_SHIFT) & 0x8000) ? 1 : 0);
        std::fflush(g_log);
        return 0;
    case WM_SETFOCUS:
        std::fprintf(g_log, "focus 1\n");
        std::fflush(g_log);
        return 0;
    case WM_KILLFOCUS: {
        // Which window took it, by title and class, for the case's report.
        wchar_t title[128] = L"", cls[128] = L"";
        const HWND to = reinterpret_cast<HWND>(wparam);
        if (to) {
            GetWindowTextW(to, title, 128);
            GetClassNameW(to, cls, 128);
        }
        std::fprintf(g_log, "focus 0 to \"%ls\" (%ls)\n", title, cls);
        std::fflush(g_log);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 7) {
        std::fwprintf(stderr, L"usage: %ls subtitle|keys X Y W H TEXT|LOG\n", argv[0]);
        return 2;
    }
    const std::wstring mode = argv[1];
    const int x = _wtoi(argv[2]), y = _wtoi(argv[3]), w = _wtoi(argv[4]), h = _wtoi(argv[5]);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW cls{};
    cls.hInstance = instance;
    cls.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    HWND window = nullptr;
    if (mode == L"subtitle") {
        g_text = argv[6];
        cls.lpfnWndProc = subtitle_proc;
        cls.lpszClassName = L"TolvaroTestSubtitle";
        RegisterClassW(&cls);
        window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOPMOST, cls.lpszClassName, L"Tolvaro subtitle", WS_POPUP,
                                 x, y, w, h, nullptr, nullptr, instance, nullptr);
        if (window) ShowWindow(window, SW_SHOWNOACTIVATE);
    } else if (mode == L"keys") {
        g_log = _wfopen(argv[6], L"w");
        if (!g_log) return 1;
        cls.lpfnWndProc = keys_proc;
        cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        cls.lpszClassName = L"TolvaroTestKeys";
        RegisterClassW(&cls);
        window = CreateWindowExW(0, cls.lpszClassName, L"Tolvaro key target", WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr,
                                 nullptr, instance, nullptr);
        if (window) {
            ShowWindow(window, SW_SHOW);
            SetForegroundWindow(window);
        }
    } else {
        return 2;
    }
    if (!window) return 1;
    UpdateWindow(window);
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
