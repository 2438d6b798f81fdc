#pragma once

#include "common/types.hpp"

#include <QMetaType>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <array>
#include <optional>
#include <utility>
#include <vector>

class QFrame;
class QPushButton;
class QScreen;

Q_DECLARE_METATYPE(tolvaro::CaptureRegion)

namespace tolvaro::overlay {

// One screen as Qt maps it: the logical geometry keeps the screen's device
// top-left and divides its size by the ratio.
struct ScreenScale {
    QRect geometry;   // QScreen::geometry()
    qreal ratio = 1;  // device pixels per logical pixel

    static ScreenScale of(const QScreen* screen);
};

// A logical desktop rectangle in device pixels of the virtual desktop, which
// is what the grabber reads. Edges are rounded, so adjacent rectangles stay
// adjacent at fractional ratios.
CaptureRegion to_device_region(const QRect& logical, const ScreenScale& screen);
// The inverse, to the nearest logical pixel; a valid region keeps at least one
// logical pixel each way.
QRect to_logical_rect(const CaptureRegion& region, const ScreenScale& screen);
// The device pixels a screen covers.
QRect device_geometry(const ScreenScale& screen);
// A logical window rectangle that, drawn at the ratio of the screen holding its
// centre, covers every screen's device pixels. The first screen is preferred.
QRect desktop_cover(const std::vector<ScreenScale>& screens);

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

    // `existing_region` is in device pixels. `virtual_geometry` (logical)
    // stands in for the desktop's when given (tests).
    explicit RegionSelectorWindow(std::optional<CaptureRegion> existing_region = std::nullopt,
                                  std::optional<QRect> virtual_geometry = std::nullopt, QWidget* parent = nullptr);

    static const char* handle_name(Handle handle);
    static Qt::CursorShape handle_cursor(Handle handle);

    void confirm_selection();
    void cancel_selection();

    QRect get_virtual_geometry() const;
    // The screen whose ratio the window is drawn at: every local coordinate of
    // the window, mouse positions included, is logical at this ratio.
    ScreenScale screen_scale() const;
    // The selection in device pixels, as a confirmation would report it.
    std::optional<CaptureRegion> selected_region() const;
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
    void _take_still();
    QRect _resized(QPoint pos) const;

    std::optional<QRect> _virtual_geometry;
    // The region given at start and its local rectangle: confirmed untouched,
    // it is reported exactly, though logical pixels are coarser than device ones.
    std::optional<std::pair<QRect, CaptureRegion>> _preselected;
    // The screens as they were when the selector opened, each with its device
    // pixels on the desktop; drawn under the veil.
    struct StillPart {
        QRect device;
        QPixmap shot;
    };
    std::vector<StillPart> _still;
};

}  // namespace tolvaro::overlay
