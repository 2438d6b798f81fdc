#pragma once

#include "history/capture_history.hpp"

#include <QFrame>

#include <string>

namespace tolvaro::overlay {

using history::HistoryEntry;

// Longest sentence a row shows whole, in code points.
inline constexpr int HISTORY_TEXT_LIMIT = 46;

// The sentence as a row shows it: cut to the limit with "..." when longer.
QString history_row_text(const std::string& sentence);

// A row of the history list; any press on it asks for a replay.
class HistoryRow : public QFrame {
    Q_OBJECT

public:
    explicit HistoryRow(HistoryEntry entry, QWidget* parent = nullptr);

    const HistoryEntry& entry() const { return _entry; }

signals:
    void clicked_signal();

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    HistoryEntry _entry;
};

}  // namespace tolvaro::overlay
