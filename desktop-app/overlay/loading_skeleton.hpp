#pragma once

#include <cstddef>
#include <vector>

class QFrame;
class QObject;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace tolvaro::overlay {

// The grey bars that hold the place of a result while a capture runs: three
// text lines and two cards, pulsing between two tones.
class LoadingSkeleton {
public:
    static constexpr int PULSE_MS = 420;
    // Object names of the bars and of the pulse timer, for tools that look.
    static constexpr char ITEM_NAME[] = "skeletonItem";
    static constexpr char PULSE_NAME[] = "skeletonPulse";

    // The pulse timer is a child of `timer_owner`.
    explicit LoadingSkeleton(QObject* timer_owner);
    LoadingSkeleton(const LoadingSkeleton&) = delete;
    LoadingSkeleton& operator=(const LoadingSkeleton&) = delete;

    // Puts the bars into `layout` of `area`, before its last item (the
    // stretch), and starts the pulse.
    void show_in(QWidget* area, QVBoxLayout* layout);
    // Stops the pulse and forgets the bars; the caller takes them out of the
    // layout with everything else.
    void clear();
    std::size_t size() const { return _items.size(); }

private:
    void _resize_bars(const QWidget* area);
    void _tick();

    QObject* _timer_owner;
    std::vector<QFrame*> _items;
    QTimer* _pulse = nullptr;
    int _pulse_state = 0;
};

}  // namespace tolvaro::overlay
