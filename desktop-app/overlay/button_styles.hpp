#pragma once

#include <QString>

namespace tolvaro::overlay {

// The panel's button style sheets, in the shared palette.

// A square header button that shows a painted icon.
QString icon_button_style();
// A filled call to action; `hover` defaults to `bg`.
QString primary_button_style(const QString& bg, const QString& fg, const QString& hover = {});
// A quieter outlined button beside the primary one.
QString secondary_button_style();

}  // namespace tolvaro::overlay
