#include "overlay/window_focus.hpp"

#include <QWidget>

#include <windows.h>

namespace tolvaro::overlay {

void show_without_focus(QWidget& window) {
    // Qt maps the attribute to SW_SHOWNOACTIVATE.
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.show();
    window.setAttribute(Qt::WA_ShowWithoutActivating, false);
    raise_without_focus(window);
}

void raise_without_focus(QWidget& window) {
    // Qt's raise() may activate the window; SWP_NOACTIVATE keeps the
    // foreground window (the player) where it is, the panel stays topmost.
    const HWND hwnd = reinterpret_cast<HWND>(window.winId());
    ::SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_SHOWWINDOW);
}

}  // namespace tolvaro::overlay
