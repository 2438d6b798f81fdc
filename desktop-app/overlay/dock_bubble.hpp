#pragma once

#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <optional>

class QLabel;
class QPropertyAnimation;

namespace tolvaro::overlay {

// A push button whose press-and-release is a click while press-and-drag
// moves the window that holds it.
class DraggableIconButton : public QPushButton {
    Q_OBJECT

public:
    static constexpr int DRAG_THRESHOLD = 6;

    using QPushButton::QPushButton;

    bool is_dragging() const { return _dragging; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> _press_pos;
    bool _dragging = false;
};

// The small round window that stands in for the collapsed panel.
class DockBubble : public QWidget {
    Q_OBJECT

public:
    static constexpr int IDLE_DELAY_MS = 3500;
    static constexpr double IDLE_OPACITY = 0.42;
    static constexpr int FADE_DURATION_MS = 450;

    explicit DockBubble(QWidget* parent = nullptr);

    bool menu_visible = false;
    QTimer idle_timer;
    DraggableIconButton* main_button = nullptr;
    QPushButton* capture_button = nullptr;
    QPushButton* close_button = nullptr;
    QLabel* new_result_badge = nullptr;

    void dock_to_right();
    void close_bubble();
    void toggle_menu();
    void open_menu();
    void hide_menu();
    static QString menu_button_style(const QString& color);

    // Shown docked or where the user left it, without taking the focus.
    void show_without_focus();
    // The dot that says a watch result waits in the panel.
    void show_new_result();
    void clear_new_result();
    bool has_new_result() const;

    bool user_positioned() const { return _user_positioned; }
    // Called once the user has dragged the bubble: it no longer docks.
    void mark_user_positioned() { _user_positioned = true; }
    bool fade_running() const;

signals:
    void expand_requested();
    void quick_capture_requested();

protected:
    void showEvent(QShowEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _wake_up(bool restart_timer = true);
    void _fade_to_idle();
    void _animate_opacity(double target);

    QPointer<QPropertyAnimation> _fade_anim;
    bool _user_positioned = false;
};

}  // namespace tolvaro::overlay
