/*
 * Paints the icon on a transparent canvas: a navy rounded square first, then the logo if it loads,
 * else a gold frame and a letter over the same square. Both public functions load the logo through
 * one helper, so they judge a file alike.
 */
#include "roles/engine/app_icon.hpp"

#include "overlay/theme.hpp"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPen>

namespace tolvaro::engine {
namespace {

constexpr char NAVY[] = "#002147";

// The logo file's image, or a null image when it is missing or unreadable.
QImage load_logo_image(const QString& logo_path) {
    QImage logo;
    if (logo_path.isEmpty() || !logo.load(logo_path)) return {};
    return logo;
}

}  // namespace

bool app_icon_shows_logo(const QString& logo_path) { return !load_logo_image(logo_path).isNull(); }

QPixmap create_app_icon(const QString& logo_path) {
    QPixmap canvas(APP_ICON_SIZE, APP_ICON_SIZE);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(NAVY));
    painter.drawRoundedRect(4, 4, 56, 56, 16, 16);

    const QImage logo = load_logo_image(logo_path);
    if (!logo.isNull()) {
        // Fits the logo into 40x40 with its proportions kept, then centres it on 32, the canvas's
        // middle: an 80x40 logo becomes 40x20, drawn at (12, 22).
        QImage scaled = logo.scaled(40, 40, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(32 - scaled.width() / 2, 32 - scaled.height() / 2, scaled);
        return canvas;
    }

    painter.setBrush(QColor(NAVY));
    painter.setPen(QPen(QColor(overlay::GOLD), 4));
    painter.drawRoundedRect(10, 10, 44, 44, 12, 12);
    QFont font(QStringLiteral("Segoe UI"), 26);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor("#ffffff"));
    painter.drawText(QRect(0, 0, APP_ICON_SIZE, APP_ICON_SIZE), Qt::AlignCenter, QStringLiteral("T"));
    return canvas;
}

}  // namespace tolvaro::engine
