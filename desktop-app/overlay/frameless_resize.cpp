/*
 * Turns the mouse events a frameless window forwards into moves and resizes. A press fixes the
 * mode: a nonzero _edges means resizing, otherwise _dragging means moving. Later moves work from
 * the values stored at the press, and a release clears both modes and returns to cursor hints.
 */
#include "overlay/frameless_resize.hpp"

#include <QMouseEvent>
#include <QWidget>

#include <algorithm>

namespace tolvaro::overlay {

FramelessResize::FramelessResize(QWidget* window, QSize minimum) : _window(window), _minimum(minimum) {
    // Moves without a button must arrive for the edge-zone cursors.
    _window->setMouseTracking(true);
}

FramelessResize::Edges FramelessResize::edges_at(QPoint pos) const {
    Edges edges = 0;
    // At a width of 470 the left zone is x 0 to 8 and the right zone starts at 462. A corner sets
    // two bits.
    if (pos.x() <= EDGE_MARGIN) edges |= Left;
    if (pos.x() >= _window->width() - EDGE_MARGIN) edges |= Right;
    if (pos.y() <= EDGE_MARGIN) edges |= Top;
    if (pos.y() >= _window->height() - EDGE_MARGIN) edges |= Bottom;
    return edges;
}

void FramelessResize::_update_cursor(QPoint pos) {
    const Edges edges = edges_at(pos);
    Qt::CursorShape shape = Qt::ArrowCursor;
    // Corners are compared exactly and first, because the single-edge masks below would match them
    // too.
    if (edges == (Left | Top) || edges == (Right | Bottom))
        shape = Qt::SizeFDiagCursor;
    else if (edges == (Right | Top) || edges == (Left | Bottom))
        shape = Qt::SizeBDiagCursor;
    else if (edges & (Left | Right))
        shape = Qt::SizeHorCursor;
    else if (edges & (Top | Bottom))
        shape = Qt::SizeVerCursor;
    _window->setCursor(shape);
}

bool FramelessResize::press(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return false;
    const QPoint global = event->globalPosition().toPoint();
    _edges = edges_at(event->position().toPoint());
    if (_edges) {
        _start_geometry = _window->geometry();
        _start_global = global;
    } else {
        _dragging = true;
        // Measured from the frame's corner, since QWidget::move places the frame.
        _drag_offset = global - _window->frameGeometry().topLeft();
    }
    event->accept();
    return true;
}

void FramelessResize::move(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (_edges) {
        const QPoint delta = global - _start_global;
        // Each move starts again from the geometry at the press, so an edge stopped at the minimum
        // picks up the pointer again without drift.
        QRect g = _start_geometry;
        const int min_w = _minimum.width(), min_h = _minimum.height();
        // Each dragged edge stops at the minimum size; the others stay put.
        if (_edges & Left) g.setLeft(std::min(g.left() + delta.x(), g.right() - min_w + 1));
        // QRect's right() is left + width - 1, hence the one: with left 100 and a minimum of 300,
        // right stops at 399.
        if (_edges & Right) g.setRight(std::max(g.right() + delta.x(), g.left() + min_w - 1));
        if (_edges & Top) g.setTop(std::min(g.top() + delta.y(), g.bottom() - min_h + 1));
        if (_edges & Bottom) g.setBottom(std::max(g.bottom() + delta.y(), g.top() + min_h - 1));
        _window->setGeometry(g);
    } else if (_dragging) {
        _window->move(global - _drag_offset);
    } else {
        _update_cursor(event->position().toPoint());
    }
}

void FramelessResize::release(QMouseEvent* event) {
    _dragging = false;
    _edges = 0;
    _update_cursor(event->position().toPoint());
}

}  // namespace tolvaro::overlay
