#include "overlay/window_focus.hpp"

#include <QVariant>
#include <QWidget>
#include <QWindow>

namespace tolvaro::overlay {

void show_without_focus(QWidget& window) {
    // Mapped with a user time of 0, so the window manager leaves the focus
    // where it is. The widget attribute reaches the native window only at its
    // creation: the window's own property is what Qt's xcb platform reads at
    // each map. Later shows activate as before.
    window.winId();
    window.setAttribute(Qt::WA_ShowWithoutActivating);
    window.windowHandle()->setProperty("_q_showWithoutActivating", true);
    window.show();
    window.windowHandle()->setProperty("_q_showWithoutActivating", QVariant());
    window.setAttribute(Qt::WA_ShowWithoutActivating, false);
    raise_without_focus(window);
}

// A restack request only (ConfigureWindow, stack mode Above); the focus moves
// on _NET_ACTIVE_WINDOW, which only activateWindow() sends.
void raise_without_focus(QWidget& window) { window.raise(); }

}  // namespace tolvaro::overlay
