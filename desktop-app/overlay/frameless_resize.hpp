#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QMouseEvent;
class QWidget;

namespace tolvaro::overlay {

// Moving and resizing a window without a frame by hand: a left press within
// EDGE_MARGIN of an edge or corner resizes from there, down to the minimum
// size; a press anywhere else drags the window. Between presses the cursor
// shows what a press would do. The window forwards its mouse events.
class FramelessResize {
public:
    enum Edge { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    using Edges = int;

    static constexpr int EDGE_MARGIN = 8;

    FramelessResize(QWidget* window, QSize minimum);

    // The edges a press at `pos` (window coordinates) would take.
    Edges edges_at(QPoint pos) const;

    // False for a press the window should handle itself (not the left button).
    bool press(QMouseEvent* event);
    void move(QMouseEvent* event);
    void release(QMouseEvent* event);

private:
    void _update_cursor(QPoint pos);

    QWidget* _window;
    QSize _minimum;
    bool _dragging = false;
    QPoint _drag_offset;
    Edges _edges = 0;
    QRect _start_geometry;
    QPoint _start_global;
};

}  // namespace tolvaro::overlay
