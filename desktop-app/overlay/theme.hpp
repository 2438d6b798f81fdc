#pragma once

#include <QPixmap>
#include <QString>

#include <optional>

class QPushButton;
class QWidget;

namespace tolvaro::overlay {

// Palette shared by every overlay window.
inline constexpr char OX_BG[] = "#001530";
inline constexpr char OX_BG_RAISED[] = "#0a1c33";
inline constexpr char OX_BG_MUTED[] = "#0a2540";
inline constexpr char OX_BORDER[] = "#123256";
inline constexpr char OX_BORDER_L[] = "#1c4066";
inline constexpr char OX_HOVER[] = "#163a5e";
inline constexpr char TEXT_LIGHT[] = "#f2f0e8";
inline constexpr char TEXT_MUTED_1[] = "#8c96ba";
inline constexpr char TEXT_MUTED_2[] = "#94a0c4";
inline constexpr char TEXT_MUTED_3[] = "#b8c0df";
inline constexpr char INK[] = "#1A202C";
inline constexpr char GOLD[] = "#D4AF37";
inline constexpr char GOLD_LIGHT[] = "#e8c766";
inline constexpr char GOLD_INK[] = "#3a2f05";
inline constexpr char EMERALD[] = "#34d399";
inline constexpr char EMERALD_LIGHT[] = "#6ee7b7";
inline constexpr char EMERALD_INK[] = "#052e1a";

// Label font family; Segoe UI is missing outside Windows, hence the fallback.
inline constexpr char FONT_FAMILY[] = "'Segoe UI', sans-serif";

// <application root>/assets/logo.png, normalised, fixed at load time.
extern const QString ASSETS_LOGO_PATH;

// Frameless, always on top, no task-bar button, see-through where unpainted.
void apply_window_setup(QWidget* window);

// The logo when the file exists and decodes to a non-null image.
std::optional<QPixmap> load_logo(const QString& path = ASSETS_LOGO_PATH);

// Same size, one colour, the source's alpha; the source stays unchanged.
QPixmap tint_pixmap(const QPixmap& pixmap, const QString& color_hex);

// A painted line icon ("close", "collapse" or "history") on transparency;
// any other kind gives a blank image.
QPixmap draw_icon(const QString& kind, int size = 18, const QString& color_hex = TEXT_LIGHT);

// Turns `button` into an icon-only button whose tooltip is its only words.
QPushButton* make_icon_button(QPushButton* button, const QString& kind, const QString& tooltip,
                              const QString& color_hex = TEXT_LIGHT);

}  // namespace tolvaro::overlay
