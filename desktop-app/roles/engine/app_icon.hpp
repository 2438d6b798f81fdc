#pragma once

#include <QPixmap>
#include <QString>

namespace tolvaro::engine {

inline constexpr int APP_ICON_SIZE = 64;

// The 64x64 application and tray icon: the logo at `logo_path` on a navy
// rounded square, or, when the file is missing or unreadable, a gold-framed
// square with a white "T".
QPixmap create_app_icon(const QString& logo_path);
// Whether that icon is the logo's (false: the drawn "T").
bool app_icon_shows_logo(const QString& logo_path);

}  // namespace tolvaro::engine
