/*
 * Fills a layout with placeholder bars and cards and pulses their colour from a timer until clear
 * is called. The frames belong to the area they are put in; _items only points at them, so clear
 * must run before they are destroyed, or a tick would reach dead frames. Call clear before another
 * show_in as well, since show_in overwrites the timer pointer.
 */
#include "overlay/loading_skeleton.hpp"

#include "overlay/theme.hpp"

#include <QFrame>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>

namespace tolvaro::overlay {
namespace {

const char* const BASE_WIDTH_RATIO = "baseWidthRatio";

}  // namespace

LoadingSkeleton::LoadingSkeleton(QObject* timer_owner) : _timer_owner(timer_owner) {}

void LoadingSkeleton::show_in(QWidget* area, QVBoxLayout* layout) {
    auto add_item = [&](int height, const char* tone, int radius) {
        auto* item = new QFrame(area);
        item->setObjectName(QString::fromLatin1(ITEM_NAME));
        item->setFixedHeight(height);
        item->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(tone).arg(radius));
        // The last item is the stretch; inserting just before it keeps the frames in the order
        // they are added.
        layout->insertWidget(layout->count() - 1, item);
        _items.push_back(item);
        return item;
    };
    // Only the text bars carry a ratio. The cards have none, so _resize_bars leaves their width to
    // the layout.
    for (double ratio : {0.92, 0.65, 0.78}) add_item(16, OX_BG_MUTED, 8)->setProperty(BASE_WIDTH_RATIO, ratio);
    for (int i = 0; i < 2; ++i) add_item(58, OX_BG_RAISED, 14);
    _resize_bars(area);

    _pulse_state = 0;
    _pulse = new QTimer(_timer_owner);
    _pulse->setObjectName(QString::fromLatin1(PULSE_NAME));
    _pulse->setInterval(PULSE_MS);
    QObject::connect(_pulse, &QTimer::timeout, _pulse, [this] { _tick(); });
    _pulse->start();
}

void LoadingSkeleton::clear() {
    _items.clear();
    if (_pulse) {
        _pulse->stop();
        _pulse->deleteLater();
        _pulse = nullptr;
    }
}

void LoadingSkeleton::_resize_bars(const QWidget* area) {
    // A never-shown area reports Qt's default width, not its own: bars sized
    // from it would widen the panel.
    const int area_width = area->isVisible() ? area->width() : 0;
    // For a hidden area this gives 160, so the bars become 147, 104 and 124 pixels wide.
    const int available = std::max(160, area_width - 4);
    for (QFrame* item : _items) {
        const QVariant ratio = item->property(BASE_WIDTH_RATIO);
        if (ratio.isValid()) item->setFixedWidth(static_cast<int>(available * ratio.toDouble()));
    }
}

void LoadingSkeleton::_tick() {
    _pulse_state = 1 - _pulse_state;
    const char* tone = _pulse_state == 1 ? OX_BG_RAISED : OX_BG_MUTED;
    for (QFrame* item : _items) {
        // Height tells the 16-pixel bars from the 58-pixel cards, so each keeps the radius show_in
        // gave it.
        const char* radius = item->height() < 30 ? "8px" : "14px";
        item->setStyleSheet(QStringLiteral("background: %1; border-radius: %2;").arg(tone, radius));
    }
}

}  // namespace tolvaro::overlay
