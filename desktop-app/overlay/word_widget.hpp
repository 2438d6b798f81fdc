#pragma once

#include "common/types.hpp"

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace tolvaro::overlay {

// One word of a result: the word, its part of speech and translation, and a
// button that asks for the word to be saved to the user's dictionary.
class WordWidget : public QFrame {
    Q_OBJECT

public:
    // ready: the button saves (again, after a failure); saving: a request is
    // out and the button does nothing; saved: the word is in the dictionary
    // now; known: it was there when the card was made.
    enum class SaveState { ready, saving, saved, known };

    WordWidget(WordEntry entry, QWidget* parent = nullptr, QString context_sentence = {}, QString language = {},
               bool is_known = false);

    std::string original;
    WordDetails details;
    QString context_sentence;
    QString language;
    bool is_known = false;
    QLabel* word_label = nullptr;
    QLabel* translation_label = nullptr;
    QPushButton* add_btn = nullptr;
    // Why the last save failed; hidden otherwise.
    QLabel* save_note_label = nullptr;

    // Rich text of the word line, with the outside text escaped.
    QString word_markup() const;

    void on_add_clicked();
    // The end of the save this card asked for: "✓ Eklendi" only when the
    // word is in the dictionary now; otherwise ready to try again, with the
    // reason under the button. Cards not saving ignore it.
    void show_save_outcome(bool saved, const QString& reason);
    SaveState save_state() const { return _save_state; }

signals:
    void add_word_signal(const QString& word, const QString& translation, const QString& example,
                         const QString& type, const QString& language);

private:
    void init_ui();
    void _style_added_button();
    void _style_ready_button();

    SaveState _save_state = SaveState::ready;
};

}  // namespace tolvaro::overlay
