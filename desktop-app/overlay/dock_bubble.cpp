/*
 * Runs the floating bubble: dragging, a small menu, the new-result dot and fading when idle. The
 * main button tells a click from a drag; a drag moves the whole window and marks it as placed by
 * the user, while a click toggles the menu. Opening the menu reveals the capture button, and
 * closing it with a second click asks for the panel. Showing the bubble, hovering and menu changes
 * go through _wake_up, which restores full opacity and decides whether the idle countdown runs;
 * menu_visible keeps that countdown from starting.
 */
#include "overlay/dock_bubble.hpp"

#include "overlay/theme.hpp"
#include "overlay/window_focus.hpp"

#include <QAbstractAnimation>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

namespace tolvaro::overlay {

void DraggableIconButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _press_pos = event->globalPosition().toPoint();
        _dragging = false;
    }
    // The base class still sees the press, because a click needs both press and release to reach
    // it.
    QPushButton::mousePressEvent(event);
}

void DraggableIconButton::mouseMoveEvent(QMouseEvent* event) {
    if (_press_pos) {
        const QPoint global = event->globalPosition().toPoint();
        const QPoint delta = global - *_press_pos;
        // The threshold must be exceeded on one axis: with a limit of 6, a move of (6, 6) is still
        // a click and (7, 0) starts a drag.
        if (!_dragging && (std::abs(delta.x()) > DRAG_THRESHOLD || std::abs(delta.y()) > DRAG_THRESHOLD)) {
            _dragging = true;
            // The button was pressed down by the base class; it is released here so that it does
            // not look pressed while the window moves.
            setDown(false);
        }
        if (_dragging) {
            QWidget* holder = window();
            holder->move(holder->pos() + delta);
            // Without this mark the next dock_to_right would pull the bubble back to the screen
            // edge.
            if (auto* bubble = qobject_cast<DockBubble*>(holder)) bubble->mark_user_positioned();
            // The reference point follows the pointer, so each further delta is only the step
            // since the last move. Keeping the original press point would add the whole distance
            // again on each event.
            _press_pos = global;
            event->accept();
            return;
        }
    }
    QPushButton::mouseMoveEvent(event);
}

void DraggableIconButton::mouseReleaseEvent(QMouseEvent* event) {
    // The flag is read before it is cleared, since it decides below whether the base class may
    // turn this release into a click.
    const bool was_dragging = _dragging;
    _dragging = false;
    _press_pos.reset();
    if (was_dragging) {
        // Swallowed, so a drag never ends in a click.
        setDown(false);
        event->accept();
        return;
    }
    QPushButton::mouseReleaseEvent(event);
}

DockBubble::DockBubble(QWidget* parent) : QWidget(parent) {
    apply_window_setup(this);
    setFixedSize(220, 120);
    setWindowOpacity(1.0);
    setMouseTracking(true);

    // Single shot: one quiet period gives one fade, and _wake_up or leaveEvent arms the timer
    // again.
    idle_timer.setSingleShot(true);
    connect(&idle_timer, &QTimer::timeout, this, &DockBubble::_fade_to_idle);

    main_button = new DraggableIconButton(this);
    main_button->setGeometry(148, 28, 56, 56);
    main_button->setCursor(Qt::PointingHandCursor);
    QString main_style = QStringLiteral("QPushButton { background: %1; border: 3px solid %2; border-radius: 28px; }"
                                        "QPushButton:hover { background: #003366; }")
                             .arg(OX_BG, GOLD);
    // Without a logo the button shows a letter, and the text rules are appended to the sheet
    // before it is applied.
    if (auto logo = load_logo()) {
        main_button->setIcon(QIcon(tint_pixmap(*logo, QStringLiteral("#ffffff"))));
        main_button->setIconSize(QSize(26, 26));
    } else {
        main_button->setText(QStringLiteral("T"));
        main_style += QStringLiteral("QPushButton { color: white; font-size: 22px; font-weight: bold; }");
    }
    main_button->setStyleSheet(main_style);
    connect(main_button, &QPushButton::clicked, this, &DockBubble::toggle_menu);

    // On the main button's upper-left rim; the pointer goes through it to the button.
    new_result_badge = new QLabel(this);
    new_result_badge->setGeometry(148, 28, 16, 16);
    new_result_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    new_result_badge->setStyleSheet(
        QStringLiteral("background: %1; border: 2px solid %2; border-radius: 8px;").arg(EMERALD, OX_BG));
    new_result_badge->hide();

    capture_button = new QPushButton(QStringLiteral("Yakala"), this);
    capture_button->setGeometry(24, 41, 90, 38);
    capture_button->setCursor(Qt::PointingHandCursor);
    capture_button->setStyleSheet(menu_button_style(GOLD));
    capture_button->hide();
    connect(capture_button, &QPushButton::clicked, this, &DockBubble::quick_capture_requested);

    close_button = new QPushButton(QStringLiteral("\u00d7"), this);
    close_button->setGeometry(192, 18, 20, 20);
    close_button->setCursor(Qt::PointingHandCursor);
    close_button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                               " border-radius: 10px; font-size: 13px; font-weight: 700;"
                                               " padding: 0; }"
                                               "QPushButton:hover { background: #7a1f2b; border-color: #a83246; }")
                                    .arg(OX_BG_RAISED, TEXT_LIGHT, OX_BORDER_L));
    close_button->hide();
    connect(close_button, &QPushButton::clicked, this, &DockBubble::close_bubble);
}

QString DockBubble::menu_button_style(const QString& color) {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 19px;"
                          " font-size: 12px; font-weight: 700; }"
                          "QPushButton:hover { background: #ffffff; }")
        .arg(color, INK);
}

void DockBubble::dock_to_right() {
    // A position chosen by dragging wins over docking for as long as this object lives.
    if (_user_positioned) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The window overhangs the right edge, where it has only empty margin beside the button. For
    // an available area of 1920 by 1040 at the origin, right() is 1919, so x is 1919 - 220 + 18 =
    // 1717; y is max(80, 519 - 60) = 459.
    const int x = area.right() - width() + 18;
    const int centre = (area.top() + area.bottom()) / 2;
    const int y = std::max(area.top() + 80, centre - height() / 2);
    move(x, y);
}

void DockBubble::show_without_focus() { overlay::show_without_focus(*this); }

void DockBubble::show_new_result() {
    new_result_badge->show();
    new_result_badge->raise();
    _wake_up();
}

void DockBubble::clear_new_result() { new_result_badge->hide(); }

// isHidden reads the badge's own flag; isVisible would also be false whenever the bubble itself is
// hidden.
bool DockBubble::has_new_result() const { return !new_result_badge->isHidden(); }

void DockBubble::close_bubble() {
    idle_timer.stop();
    hide();
}

void DockBubble::toggle_menu() {
    // The first click opens the menu; the second closes it and requests the panel.
    menu_visible = !menu_visible;
    capture_button->setVisible(menu_visible);
    if (!menu_visible) emit expand_requested();
    _wake_up();
}

void DockBubble::open_menu() {
    // Set before _wake_up, which then leaves the idle timer stopped while the menu is open.
    menu_visible = true;
    capture_button->show();
    show();
    raise();
    activateWindow();
    _wake_up();
}

void DockBubble::hide_menu() {
    menu_visible = false;
    capture_button->hide();
}

bool DockBubble::fade_running() const {
    return _fade_anim && _fade_anim->state() == QAbstractAnimation::Running;
}

void DockBubble::showEvent(QShowEvent* event) {
    _wake_up();
    QWidget::showEvent(event);
}

void DockBubble::enterEvent(QEnterEvent* event) {
    // No countdown while the pointer rests on the bubble.
    _wake_up(false);
    close_button->show();
    QWidget::enterEvent(event);
}

void DockBubble::leaveEvent(QEvent* event) {
    if (!menu_visible) idle_timer.start(IDLE_DELAY_MS);
    close_button->hide();
    QWidget::leaveEvent(event);
}

void DockBubble::_wake_up(bool restart_timer) {
    idle_timer.stop();
    _animate_opacity(1.0);
    // With the menu open the bubble stays opaque, whatever the caller asked for.
    if (restart_timer && !menu_visible) idle_timer.start(IDLE_DELAY_MS);
}

void DockBubble::_fade_to_idle() {
    if (menu_visible) return;
    _animate_opacity(IDLE_OPACITY);
}

void DockBubble::_animate_opacity(double target) {
    if (_fade_anim) {
        _fade_anim->stop();
        _fade_anim->deleteLater();
    }
    auto* anim = new QPropertyAnimation(this, "windowOpacity", this);
    anim->setDuration(FADE_DURATION_MS);
    // Starting from the current opacity lets a fade interrupted halfway turn round without a jump.
    anim->setStartValue(windowOpacity());
    anim->setEndValue(target);
    anim->setEasingCurve(QEasingCurve::InOutQuad);
    _fade_anim = anim;
    // The animation deletes itself when it ends; _fade_anim is a QPointer and becomes null then,
    // so the check above never meets a dangling pointer.
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace tolvaro::overlay
