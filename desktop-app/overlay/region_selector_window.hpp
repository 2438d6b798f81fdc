#pragma once

#include "common/types.hpp"

#include <QMetaType>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <array>
#include <optional>
#include <utility>

class QFrame;
class QPushButton;

Q_DECLARE_METATYPE(tolvaro::CaptureRegion)

namespace tolvaro::overlay {

// Full-desktop window in which the user marks the subtitle rectangle.
class RegionSelectorWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int HANDLE_SIZE = 10;
    // A resized edge keeps at least this distance to the opposite one.
    static constexpr int MIN_EDGE_DISTANCE = 20;

    // Hit-test and paint order.
    enum class Handle { top_left, top, top_right, right, bottom_right, bottom, bottom_left, left };
    enum class Mode { none, drawing, moving, resizing };
    enum class Action { draw, move, resize };
    struct Hit {
        Action action = Action::draw;
        std::optional<Handle> handle;
    };

    // `virtual_geometry` stands in for the desktop's when given (tests).
    explicit RegionSelectorWindow(std::optional<CaptureRegion> existing_region = std::nullopt,
                                  std::optional<QRect> virtual_geometry = std::nullopt, QWidget* parent = nullptr);

    static const char* handle_name(Handle handle);
    static Qt::CursorShape handle_cursor(Handle handle);

    void confirm_selection();
    void cancel_selection();

    QRect get_virtual_geometry() const;
    std::array<std::pair<Handle, QRect>, 8> get_handles(const QRect& rect) const;
    bool has_handles(const QRect& rect) const;
    Hit hit_test(QPoint pos) const;
    void update_cursor_for_pos(QPoint pos);

    // The size badge of the current selection: where it stands, what it says.
    QRect badge_rect() const;
    QString badge_text() const;

    std::optional<QRect> selected_rect;
    Mode mode = Mode::none;
    std::optional<Handle> active_handle;
    QPoint drag_start_pos;
    QRect drag_start_rect;
    QPoint origin;
    QFrame* panel = nullptr;
    QPushButton* confirm_btn = nullptr;
    QPushButton* cancel_btn = nullptr;

signals:
    void region_selected(const tolvaro::CaptureRegion& region);
    void selection_finished(bool selected);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void init_control_panel();
    QRect _resized(QPoint pos) const;

    std::optional<QRect> _virtual_geometry;
};

}  // namespace tolvaro::overlay
