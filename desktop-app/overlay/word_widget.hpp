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

    // Rich text of the word line, with the outside text escaped.
    QString word_markup() const;

    void on_add_clicked();

signals:
    void add_word_signal(const QString& word, const QString& translation, const QString& example,
                         const QString& type, const QString& language);

private:
    void init_ui();
    void _style_added_button();

    QMetaObject::Connection _add_connection;
};

}  // namespace tolvaro::overlay
