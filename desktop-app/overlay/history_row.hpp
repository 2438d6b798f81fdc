#pragma once

#include "common/types.hpp"

#include <QFrame>

#include <string>
#include <vector>

namespace tolvaro::overlay {

// One remembered result of this run; nothing changes it once made.
struct HistoryEntry {
    std::string sentence;
    std::string translation;
    std::vector<WordEntry> words;
    std::string language;
    std::string time;  // "HH:MM", local time of the capture
};

// Longest sentence a row shows whole, in code points.
inline constexpr int HISTORY_TEXT_LIMIT = 46;

// The sentence as a row shows it: cut to the limit with "..." when longer.
QString history_row_text(const std::string& sentence);

// A row of the history list; any press on it asks for a replay.
class HistoryRow : public QFrame {
    Q_OBJECT

public:
    explicit HistoryRow(HistoryEntry entry, QWidget* parent = nullptr);

    HistoryEntry entry;

signals:
    void clicked_signal();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

}  // namespace tolvaro::overlay
