/*
 * Builds the style sheets for the panel's three kinds of button by filling palette colours into
 * fixed templates, so each call returns a complete sheet with its own hover rule. Nothing is
 * cached or shared.
 */
#include "overlay/button_styles.hpp"

#include "overlay/theme.hpp"

namespace tolvaro::overlay {

QString icon_button_style() {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                          " font-size: 13px; font-weight: 700; }"
                          "QPushButton:hover { background: %4; }")
        .arg(OX_BG_RAISED, TEXT_LIGHT, OX_BORDER, OX_HOVER);
}

// An empty `hover` is replaced by `bg`, so the hover rule still names a colour and the button
// simply looks the same under the pointer.
QString primary_button_style(const QString& bg, const QString& fg, const QString& hover) {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                          " padding: 10px 14px; font-size: 13px; font-weight: 800; }"
                          "QPushButton:hover { background: %3; }")
        .arg(bg, fg, hover.isEmpty() ? bg : hover);
}

QString secondary_button_style() {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                          " padding: 10px 14px; font-size: 13px; font-weight: 700; }"
                          "QPushButton:hover { background: %4; }")
        .arg(OX_BG_MUTED, TEXT_LIGHT, OX_BORDER, OX_HOVER);
}

}  // namespace tolvaro::overlay
