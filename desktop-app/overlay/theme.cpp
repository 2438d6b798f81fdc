/*
 * Prepares widgets for a frameless, translucent look and produces the pixmaps shown on them. The
 * logo path is worked out once at start-up, while pixmaps are loaded, recoloured or painted anew
 * on each call. Nothing is cached, so callers keep what they get. QPixmap needs a running GUI
 * application, so the pixmap functions must not be called from static initialisers.
 */
#include "overlay/theme.hpp"

#include "startup/runtime_paths.hpp"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QWidget>

namespace tolvaro::overlay {

const QString ASSETS_LOGO_PATH =
    QDir::cleanPath(QString::fromStdString(runtime_paths::app_root()) + QStringLiteral("/assets/logo.png"));

// Replaces the whole flag set, and Qt hides a visible window when its flags change, so call it
// before showing the window.
void apply_window_setup(QWidget* window) {
    window->setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    window->setAttribute(Qt::WA_TranslucentBackground);
}

std::optional<QPixmap> load_logo(const QString& path) {
    if (!QFileInfo::exists(path)) return std::nullopt;
    QPixmap logo(path);
    if (logo.isNull()) return std::nullopt;
    return logo;
}

QPixmap tint_pixmap(const QPixmap& pixmap, const QString& color_hex) {
    QPixmap tinted(pixmap.size());
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, pixmap);
    // SourceIn scales the fill by the alpha already drawn: with an opaque colour, a
    // half-transparent pixel stays half-transparent and a clear one stays clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), QColor(color_hex));
    painter.end();
    return tinted;
}

QPixmap draw_icon(const QString& kind, int size, const QString& color_hex) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    painter.setPen(QPen(QColor(color_hex), s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const double m = s * 0.24;
    const double c = s / 2.0;

    if (kind == QLatin1String("close")) {
        painter.drawLine(QPointF(m, m), QPointF(s - m, s - m));
        painter.drawLine(QPointF(s - m, m), QPointF(m, s - m));
    } else if (kind == QLatin1String("collapse")) {
        // Two chevrons pointing right, side by side. At size 18 the first runs from x 4.14 to its
        // tip at 8.1, the second from 9.18 to 13.14.
        for (double dx : {-0.16 * s, 0.12 * s}) {
            QPainterPath chevron;
            chevron.moveTo(c + dx - 0.11 * s, 0.26 * s);
            chevron.lineTo(c + dx + 0.11 * s, c);
            chevron.lineTo(c + dx - 0.11 * s, 0.74 * s);
            painter.drawPath(chevron);
        }
    } else if (kind == QLatin1String("history")) {
        const double r = 0.36 * s;
        painter.drawEllipse(QPointF(c, c), r, r);
        painter.drawLine(QPointF(c, c), QPointF(c, c - 0.55 * r));
        painter.drawLine(QPointF(c, c), QPointF(c + 0.45 * r, c + 0.1 * r));
    }
    painter.end();
    return pixmap;
}

QPushButton* make_icon_button(QPushButton* button, const QString& kind, const QString& tooltip,
                              const QString& color_hex) {
    button->setText(QString());
    button->setIcon(QIcon(draw_icon(kind, 18, color_hex)));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tooltip);
    return button;
}

}  // namespace tolvaro::overlay
