#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <chrono>

namespace tolvaro::testing {

// A pointer move without a pressed button, delivered to `widget` as Qt would.
inline void hover(QWidget* widget, QPoint local) {
    QMouseEvent event(QEvent::MouseMove, local, widget->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Runs the event loop until widgets scheduled with deleteLater are gone.
inline void flush_deferred_deletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Polls the event loop until `pred` holds or `timeout` passes.
template <typename Pred>
bool qt_wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return QTest::qWaitFor(pred, static_cast<int>(timeout.count()));
}

}  // namespace tolvaro::testing
