/*
 * Shows one remembered capture as a clickable row with its time and a shortened sentence. The row
 * keeps its own copy of the entry and reports presses through a signal; what a press leads to is
 * up to the receiver.
 */
#include "overlay/history_row.hpp"

#include "overlay/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

namespace tolvaro::overlay {

QString history_row_text(const std::string& sentence) {
    const QString text = QString::fromStdString(sentence);
    // Counting code points rather than UTF-16 units keeps the cut from splitting a surrogate pair.
    // A sentence of 50 code points becomes its first 46 plus three dots.
    const QList<uint> code_points = text.toUcs4();
    if (code_points.size() <= HISTORY_TEXT_LIMIT) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), HISTORY_TEXT_LIMIT) +
           QStringLiteral("...");
}

HistoryRow::HistoryRow(HistoryEntry entry, QWidget* parent) : QFrame(parent), _entry(std::move(entry)) {
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 10px; }"
                                 "QFrame:hover { background: %3; border-color: %4; }")
                      .arg(OX_BG, OX_BORDER, OX_HOVER, OX_BORDER_L));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(8);

    // Read from _entry, because the parameter has already been moved from.
    auto* time_label = new QLabel(QString::fromStdString(_entry.time), this);
    time_label->setStyleSheet(
        QStringLiteral("font-size: 11px; color: %1; background: transparent;").arg(TEXT_MUTED_1));
    time_label->setFixedWidth(38);

    auto* text_label = new QLabel(history_row_text(_entry.sentence), this);
    // Recognised text is shown as it stands, never as markup.
    text_label->setTextFormat(Qt::PlainText);
    text_label->setStyleSheet(QStringLiteral("font-size: 12px; color: %1; background: transparent;").arg(TEXT_LIGHT));
    text_label->setWordWrap(false);

    layout->addWidget(time_label);
    layout->addWidget(text_label, 1);
}

void HistoryRow::mousePressEvent(QMouseEvent* event) {
    emit clicked_signal();
    // The row is still used after the signal, so a receiver must not delete it at once;
    // deleteLater is fine.
    QFrame::mousePressEvent(event);
}

}  // namespace tolvaro::overlay
