/*
 * Lets the user mark a rectangle on a window laid over the desktop and reports it in device
 * pixels. The selection lives in `selected_rect`, in the window's own logical pixels; the free
 * functions at the top convert between that space and device pixels. A mouse press asks `hit_test`
 * whether to draw, move or resize and stores the starting state, moves recompute the rectangle
 * from it, and a release ends the drag. Painting, the badge and confirming read the same
 * rectangle, the last two through `selected_region`. Confirming or cancelling emits the outcome
 * and then closes the window.
 */
#include "overlay/region_selector_window.hpp"

#include "overlay/theme.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace tolvaro::overlay {
namespace {

// A null QRect has both width and height 0, so the 1 x 1 rectangle a press starts with already
// counts as a selection.
bool has_selection(const std::optional<QRect>& rect) { return rect && !rect->isNull(); }

// A ratio of zero or below counts as 1, which keeps the divisions by it defined.
qreal usable_ratio(const ScreenScale& screen) { return screen.ratio > 0 ? screen.ratio : 1; }

// Qt scales about the screen's top-left, which is the same in both spaces.
int to_device(int logical, int origin, qreal ratio) {
    // Adding 0.5 and flooring rounds halves upwards on both sides of the origin, where a bare cast
    // would cut towards zero. At ratio 1.5 and origin 0, logical 101 gives 151.5 and so 152;
    // logical -1 gives -1.5 and so -1.
    return origin + static_cast<int>(std::floor((logical - origin) * ratio + 0.5));
}
// Not an exact inverse of `to_device`: at ratio 2 and origin 0, device 101 becomes logical 51,
// which goes back to 102.
int to_logical(int device, int origin, qreal ratio) {
    return origin + static_cast<int>(std::floor((device - origin) / ratio + 0.5));
}

}  // namespace

ScreenScale ScreenScale::of(const QScreen* screen) {
    if (!screen) return {};
    return {screen->geometry(), screen->devicePixelRatio()};
}

// Converts both edges and subtracts, instead of scaling the width, so rectangles that touch still
// touch afterwards. At ratio 1.5 and origin 0, columns 0 and 1, each one wide, become 0 to 2 and 2
// to 3: widths 2 and 1, with no gap or overlap.
CaptureRegion to_device_region(const QRect& logical, const ScreenScale& screen) {
    const QPoint o = screen.geometry.topLeft();
    const qreal r = usable_ratio(screen);
    const int left = to_device(logical.left(), o.x(), r);
    const int top = to_device(logical.top(), o.y(), r);
    CaptureRegion region;
    region.left = left;
    region.top = top;
    // Uses left + width because QRect::right() is the last column inside the rectangle, one less
    // than the edge needed here.
    region.width = to_device(logical.left() + logical.width(), o.x(), r) - left;
    region.height = to_device(logical.top() + logical.height(), o.y(), r) - top;
    return region;
}

QRect to_logical_rect(const CaptureRegion& region, const ScreenScale& screen) {
    const QPoint o = screen.geometry.topLeft();
    const qreal r = usable_ratio(screen);
    const int left = to_logical(region.left, o.x(), r);
    const int top = to_logical(region.top, o.y(), r);
    int width = to_logical(region.left + region.width, o.x(), r) - left;
    int height = to_logical(region.top + region.height, o.y(), r) - top;
    // Both edges can round to the same logical pixel: at ratio 2, a region at device 1 with width
    // 1 has both edges at 1. The minimum of 1 keeps a region that has a size from vanishing.
    if (region.width > 0) width = std::max(width, 1);
    if (region.height > 0) height = std::max(height, 1);
    return QRect(left, top, width, height);
}

// The origin stays and only the size scales: a screen at 1920, 0 of 1280 x 720 at ratio 1.5 covers
// 1920 x 1080 device pixels from the same corner.
QRect device_geometry(const ScreenScale& screen) {
    const CaptureRegion d = to_device_region(screen.geometry, screen);
    return QRect(d.left, d.top, d.width, d.height);
}

// Finds a logical rectangle that, drawn at a single ratio, covers the device pixels of all the
// given screens. The ratio depends on the screen the window lands on, and that depends on the
// rectangle, so each screen is tried in turn until one holds the centre of its own cover.
QRect desktop_cover(const std::vector<ScreenScale>& screens) {
    if (screens.empty()) return {};
    // Uniting a null QRect with another gives the other, so the start value does not pull in the
    // point 0, 0.
    QRect device;
    for (const ScreenScale& s : screens) device |= device_geometry(s);
    // Outward rounding: a fractional ratio must not leave a device column out.
    auto cover_at = [&device](const ScreenScale& s) {
        const QPoint o = s.geometry.topLeft();
        const qreal r = usable_ratio(s);
        auto down = [r](int v, int origin) { return origin + static_cast<int>(std::floor((v - origin) / r)); };
        // For a device edge at 1000 and ratio 1.5 the quotient is 666.67; 667 reaches device
        // 1000.5, while 666 would stop at 999.
        auto up = [r](int v, int origin) { return origin + static_cast<int>(std::ceil((v - origin) / r)); };
        const int left = down(device.left(), o.x());
        const int top = down(device.top(), o.y());
        return QRect(left, top, up(device.left() + device.width(), o.x()) - left,
                     up(device.top() + device.height(), o.y()) - top);
    };
    // Qt gives a window the screen that holds its centre, and draws all of it at that ratio.
    for (const ScreenScale& s : screens) {
        // With 1920 x 1080 at ratio 1 and, at 1920, 0, 1280 x 720 at ratio 1.5, the device union
        // is 3840 wide. The cover for the first screen is also 3840 wide, its centre column is
        // 1919, still on that screen, and so it is returned.
        const QRect cover = cover_at(s);
        if (s.geometry.contains(cover.center())) return cover;
    }
    // No screen holds the centre of its own cover, as can happen with a gap in the layout, so the
    // first one decides.
    return cover_at(screens.front());
}

RegionSelectorWindow::RegionSelectorWindow(std::optional<CaptureRegion> existing_region,
                                           std::optional<QRect> virtual_geometry, QWidget* parent)
    : QWidget(parent), _virtual_geometry(virtual_geometry) {
    qRegisterMetaType<tolvaro::CaptureRegion>();
    apply_window_setup(this);
    // Has to come before the existing region and the control panel are set up: the first is
    // shifted by the window's position, the second centred by its width.
    setGeometry(get_virtual_geometry());
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    // Return, Enter, Escape and the arrows belong to the window, not to a button.
    setFocusPolicy(Qt::StrongFocus);

    if (existing_region && existing_region->is_valid()) {
        // The stored region is in desktop device pixels; subtracting the window's top-left turns
        // the converted rectangle into window coordinates.
        selected_rect = to_logical_rect(*existing_region, screen_scale()).translated(-geometry().topLeft());
        // Keeps the exact device region beside its rounded logical form, for `selected_region` to
        // hand back.
        _preselected.emplace(*selected_rect, *existing_region);
    }
    init_control_panel();
    _take_still();
}

void RegionSelectorWindow::_take_still() {
    // Before the window is shown, so the still holds the desktop, not the veil.
    // Without a compositor a translucent window shows black: the still is what
    // lets the user see the subtitle while drawing.
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    for (QScreen* s : primary->virtualSiblings()) {
        const QPixmap shot = s->grabWindow(0);
        // Each shot is stored with its device rectangle, by which `paintEvent` places it. A failed
        // grab is skipped; if none succeeds, `_still` stays empty and painting cuts a transparent
        // hole instead.
        if (!shot.isNull()) _still.push_back({device_geometry(ScreenScale::of(s)), shot});
    }
}

QRect RegionSelectorWindow::get_virtual_geometry() const {
    if (_virtual_geometry) return *_virtual_geometry;
    QScreen* primary = QGuiApplication::primaryScreen();
    // Without any screen there is nothing to measure, so a fixed size stands in.
    if (!primary) return QRect(0, 0, 1920, 1080);
    // Qt's logical virtual geometry shrinks each screen about its own origin;
    // at mixed ratios one window drawn at one ratio would miss device pixels.
    std::vector<ScreenScale> screens{ScreenScale::of(primary)};
    // The primary screen is already first, where `desktop_cover` looks for its fallback; the
    // siblings include it too, so it is left out here.
    for (const QScreen* s : primary->virtualSiblings())
        if (s != primary) screens.push_back(ScreenScale::of(s));
    return desktop_cover(screens);
}

// Before the native window exists, as can be the case in the constructor, the widget's screen
// supplies both values. Afterwards the window's own ratio replaces the screen's, because the
// selection is measured in the window's pixels.
ScreenScale RegionSelectorWindow::screen_scale() const {
    const QWindow* window = windowHandle();
    const QScreen* s = window && window->screen() ? window->screen() : screen();
    ScreenScale scale = ScreenScale::of(s);
    if (window) scale.ratio = window->devicePixelRatio();
    return scale;
}

std::optional<CaptureRegion> RegionSelectorWindow::selected_region() const {
    if (!selected_rect) return std::nullopt;
    // An untouched selection returns the region it came from, without rounding. At ratio 2 a left
    // edge of 101 would otherwise come back as 102, so confirming without a change would shift the
    // region.
    if (_preselected && _preselected->first == *selected_rect) return _preselected->second;
    // Not mapToGlobal: Qt's global coordinates follow the screen under each
    // point, while the window's own pixels are all at the window's ratio.
    return to_device_region(selected_rect->translated(geometry().topLeft()), screen_scale());
}

void RegionSelectorWindow::init_control_panel() {
    panel = new QFrame(this);
    auto* layout = new QHBoxLayout(panel);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(12);

    auto* info = new QLabel(QStringLiteral("Alt yazı bölgesini fare ile taşıyabilir, köşelerinden boyutlandırabilir "
                                           "veya yeni alan çizebilirsin.\n(Yön tuşları ile hassas ayar yapabilirsin)"),
                            panel);
    info->setTextFormat(Qt::PlainText);
    confirm_btn = new QPushButton(QStringLiteral("\u2713 Bölgeyi Onayla (Enter)"), panel);
    cancel_btn = new QPushButton(QStringLiteral("\u2715 İptal (ESC)"), panel);
    for (QPushButton* button : {confirm_btn, cancel_btn}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
    }
    connect(confirm_btn, &QPushButton::clicked, this, &RegionSelectorWindow::confirm_selection);
    connect(cancel_btn, &QPushButton::clicked, this, &RegionSelectorWindow::cancel_selection);
    layout->addWidget(info);
    layout->addWidget(confirm_btn);
    layout->addWidget(cancel_btn);

    panel->setStyleSheet(QStringLiteral("QFrame { background-color: rgba(0, 21, 48, 235); border: 1px solid %1;"
                                        " border-radius: 16px; padding: 6px 14px; }"
                                        "QLabel { color: %2; font-family: %3; font-size: 13px; font-weight: 600; }")
                             .arg(OX_BORDER, TEXT_LIGHT, FONT_FAMILY));
    auto button_style = [](const char* bg, const char* fg, const QString& border, const char* padding,
                           const char* hover) {
        return QStringLiteral("QPushButton { background: %1; color: %2; border: %3; border-radius: 10px;"
                              " padding: %4; font-weight: bold; font-size: 13px; }"
                              "QPushButton:hover { background: %5; }")
            .arg(bg, fg, border, padding, hover);
    };
    confirm_btn->setStyleSheet(button_style(EMERALD, EMERALD_INK, QStringLiteral("none"), "8px 16px", EMERALD_LIGHT));
    cancel_btn->setStyleSheet(button_style(OX_BG_MUTED, TEXT_LIGHT, QStringLiteral("1px solid %1").arg(OX_BORDER_L),
                                           "8px 14px", OX_HOVER));

    // Comes after the style sheets, whose padding and fonts change the size, and before the
    // centring, which needs the final width.
    panel->adjustSize();
    // Place the buttons now, not only once the window is first shown.
    layout->setGeometry(panel->rect());
    // Centred, but at least 20 from the left edge: in a window 1920 wide, a panel of 900 starts at
    // 510, while one wider than the window starts at 20.
    panel->move(std::max(20, (width() - panel->width()) / 2), 24);
}

const char* RegionSelectorWindow::handle_name(Handle handle) {
    // Indexed by the enum's value, so the order must match `Handle`. `_resized` also searches
    // these names for the edges to move, so changing the wording changes how resizing works.
    static constexpr const char* NAMES[] = {"top_left", "top",    "top_right",   "right",
                                            "bottom_right", "bottom", "bottom_left", "left"};
    return NAMES[static_cast<int>(handle)];
}

Qt::CursorShape RegionSelectorWindow::handle_cursor(Handle handle) {
    switch (handle) {
        case Handle::top_left:
        case Handle::bottom_right: return Qt::SizeFDiagCursor;
        case Handle::top_right:
        case Handle::bottom_left: return Qt::SizeBDiagCursor;
        case Handle::top:
        case Handle::bottom: return Qt::SizeVerCursor;
        case Handle::left:
        case Handle::right: return Qt::SizeHorCursor;
    }
    return Qt::ArrowCursor;
}

bool RegionSelectorWindow::has_handles(const QRect& rect) const {
    return !rect.isEmpty();
}

std::array<std::pair<RegionSelectorWindow::Handle, QRect>, 8> RegionSelectorWindow::get_handles(
    const QRect& rect) const {
    const int half = HANDLE_SIZE / 2;
    const QPoint c = rect.center();
    // Centres a square on the given point, so a handle reaches both inside and outside the
    // selection.
    auto square = [half](int x, int y) { return QRect(x - half, y - half, HANDLE_SIZE, HANDLE_SIZE); };
    return {{{Handle::top_left, square(rect.left(), rect.top())},
             {Handle::top, square(c.x(), rect.top())},
             {Handle::top_right, square(rect.right(), rect.top())},
             {Handle::right, square(rect.right(), c.y())},
             {Handle::bottom_right, square(rect.right(), rect.bottom())},
             {Handle::bottom, square(c.x(), rect.bottom())},
             {Handle::bottom_left, square(rect.left(), rect.bottom())},
             {Handle::left, square(rect.left(), c.y())}}};
}

RegionSelectorWindow::Hit RegionSelectorWindow::hit_test(QPoint pos) const {
    if (!has_selection(selected_rect)) return {Action::draw, std::nullopt};
    if (has_handles(*selected_rect)) {
        // Handles go before the interior because they overlap it. On a small selection they
        // overlap each other too, and the first in `get_handles` order wins.
        for (const auto& [handle, square] : get_handles(*selected_rect))
            if (square.contains(pos)) return {Action::resize, handle};
    }
    if (selected_rect->contains(pos)) return {Action::move, std::nullopt};
    return {Action::draw, std::nullopt};
}

void RegionSelectorWindow::update_cursor_for_pos(QPoint pos) {
    // During a drag the cursor keeps its shape, even when the pointer leaves the handle or
    // rectangle it started on.
    if (mode != Mode::none) return;
    const Hit hit = hit_test(pos);
    switch (hit.action) {
        case Action::resize: setCursor(handle_cursor(*hit.handle)); break;
        case Action::move: setCursor(Qt::SizeAllCursor); break;
        case Action::draw: setCursor(Qt::CrossCursor); break;
    }
}

void RegionSelectorWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    const Hit hit = hit_test(pos);
    switch (hit.action) {
        case Action::resize:
            mode = Mode::resizing;
            active_handle = hit.handle;
            drag_start_pos = pos;
            // Position and rectangle are frozen at the press; each move is computed from them, so
            // clamping or rounding in one step does not carry over into the next.
            drag_start_rect = *selected_rect;
            break;
        case Action::move:
            mode = Mode::moving;
            drag_start_pos = pos;
            drag_start_rect = *selected_rect;
            break;
        case Action::draw:
            mode = Mode::drawing;
            origin = pos;
            // Replaces the previous selection at once. A click without a drag leaves this 1 x 1
            // rectangle, which `confirm_selection` rejects as too small.
            selected_rect = QRect(pos, QSize(1, 1));
            break;
    }
    update();
}

// Needs `active_handle`, which a press sets together with `Mode::resizing`. A corner's name
// contains two edge names, so `top_left` moves the top and left edges while the opposite ones stay
// fixed.
QRect RegionSelectorWindow::_resized(QPoint pos) const {
    const QPoint d = pos - drag_start_pos;
    const QString name = QString::fromLatin1(handle_name(*active_handle));
    QRect r = drag_start_rect;
    // The dragged edge stops MIN_EDGE_DISTANCE short of the opposite one and cannot cross it. With
    // right at 199 and left at 100, a drag of 200 to the right leaves left at 199 -
    // MIN_EDGE_DISTANCE.
    if (name.contains(QLatin1String("left"))) r.setLeft(std::min(r.right() - MIN_EDGE_DISTANCE, r.left() + d.x()));
    if (name.contains(QLatin1String("right"))) r.setRight(std::max(r.left() + MIN_EDGE_DISTANCE, r.right() + d.x()));
    if (name.contains(QLatin1String("top"))) r.setTop(std::min(r.bottom() - MIN_EDGE_DISTANCE, r.top() + d.y()));
    if (name.contains(QLatin1String("bottom")))
        r.setBottom(std::max(r.top() + MIN_EDGE_DISTANCE, r.bottom() + d.y()));
    return r.normalized();
}

void RegionSelectorWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    switch (mode) {
        case Mode::none: update_cursor_for_pos(pos); return;
        // Normalizing swaps the corners when the pointer is left of or above the point where
        // drawing began.
        case Mode::drawing: selected_rect = QRect(origin, pos).normalized(); break;
        case Mode::moving: selected_rect = drag_start_rect.translated(pos - drag_start_pos); break;
        case Mode::resizing: selected_rect = _resized(pos); break;
    }
    update();
}

void RegionSelectorWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Must be reset before the cursor update below, which returns early while a drag is running.
    mode = Mode::none;
    active_handle.reset();
    update_cursor_for_pos(event->position().toPoint());
    update();
}

void RegionSelectorWindow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        cancel_selection();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        confirm_selection();
        return;
    }
    // Arrow keys move the selection by 1 logical pixel, or by 10 with Shift. Without a selection
    // they go on to the base class, like any other unhandled key.
    if (selected_rect && selected_rect->width() > 0) {
        const int step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
        QPoint shift;
        switch (key) {
            case Qt::Key_Left: shift = {-step, 0}; break;
            case Qt::Key_Right: shift = {step, 0}; break;
            case Qt::Key_Up: shift = {0, -step}; break;
            case Qt::Key_Down: shift = {0, step}; break;
            default: break;
        }
        if (!shift.isNull()) {
            selected_rect->translate(shift);
            update();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

QRect RegionSelectorWindow::badge_rect() const {
    if (!selected_rect) return {};
    // Sits 30 above the selection but never higher than 60: a top of 300 puts it at 270, a top of
    // 50 puts it at 60, inside a selection tall enough to reach there.
    return QRect(selected_rect->left(), std::max(60, selected_rect->top() - 30), 250, 24);
}

// Shows the values that confirming would emit, in device pixels, so at ratio 2 the numbers are
// about twice the size on the logical grid.
QString RegionSelectorWindow::badge_text() const {
    const std::optional<CaptureRegion> region = selected_region();
    if (!region) return {};
    return QStringLiteral(" %1 x %2 px  (X: %3, Y: %4) ")
        .arg(region->width)
        .arg(region->height)
        .arg(region->left)
        .arg(region->top);
}

void RegionSelectorWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Below 3 x 3 pixels the veil stays whole and no frame, handles or badge are drawn.
    const bool shows_selection = selected_rect && selected_rect->width() > 2 && selected_rect->height() > 2;
    const ScreenScale scale = screen_scale();
    for (const StillPart& part : _still) {
        const CaptureRegion device{.top = part.device.top(), .left = part.device.left(),
                                   .width = part.device.width(), .height = part.device.height()};
        // Converted at the window's ratio, not that of the screen the shot came from, so each shot
        // lands on the device pixels it was taken from, up to rounding.
        const QRect place = to_logical_rect(device, scale).translated(-geometry().topLeft());
        painter.drawPixmap(QRectF(place), part.shot, QRectF(part.shot.rect()));
    }
    // The veil over everything but the selection, which stays clear.
    painter.save();
    if (shows_selection) painter.setClipRegion(QRegion(rect()).subtracted(QRegion(*selected_rect)));
    painter.fillRect(rect(), QColor(0, 0, 0, 130));
    // Drops the clip, which would otherwise cut off the parts of the frame and handles that lie
    // over the selection.
    painter.restore();
    if (!shows_selection) return;
    const QRect sel = *selected_rect;
    if (_still.empty()) {
        // The desktop itself, through a compositor.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(sel, Qt::transparent);
        // Back to normal blending; in Clear mode the frame and badge would erase pixels instead of
        // colouring them.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    painter.setPen(QPen(QColor(EMERALD), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(sel, 6, 6);

    painter.setPen(QPen(QColor(OX_BG), 2));
    painter.setBrush(QColor(EMERALD));
    // The same squares that `hit_test` checks, so the drawn handles match the areas that can be
    // grabbed.
    for (const auto& [handle, square] : get_handles(sel)) painter.drawRect(square);

    const QRect badge = badge_rect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 21, 48, 220));
    painter.drawRoundedRect(badge, 6, 6);
    painter.setPen(QColor(EMERALD));
    painter.drawText(badge, Qt::AlignCenter, badge_text());
}

void RegionSelectorWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Takes the keyboard focus on showing, so Enter, Escape and the arrows work before the first
    // click.
    setFocus(Qt::ActiveWindowFocusReason);
}

void RegionSelectorWindow::confirm_selection() {
    // The size rule is about the marked rectangle, in the user's (logical) pixels.
    if (selected_rect && selected_rect->width() > 20 && selected_rect->height() > 20) {
        // The region goes out before the finished signal, so directly connected listeners already
        // have it when they learn of the success.
        emit region_selected(*selected_region());
        emit selection_finished(true);
    } else {
        emit selection_finished(false);
    }
    close();
}

void RegionSelectorWindow::cancel_selection() {
    emit selection_finished(false);
    close();
}

}  // namespace tolvaro::overlay
