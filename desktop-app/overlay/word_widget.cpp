/*
 * Builds the card for one word and runs its save button. The constructor stores the entry and lays
 * out the labels and button once. A click sends the word out through add_word_signal, and whoever
 * handles it reports back through show_save_outcome. Both methods are guarded by _save_state,
 * which moves from ready to saving and then to saved, or back to ready after a failure. A card
 * made as known never leaves that state.
 */
#include "overlay/word_widget.hpp"

#include "common/word_types.hpp"
#include "overlay/theme.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tolvaro::overlay {
namespace {

// Recognised text is outside input: it must never be read as markup.
QString escaped(const std::string& text) { return QString::fromStdString(text).toHtmlEscaped(); }

}  // namespace

// init_ui reads the members, so it runs only after the initialiser list has filled them. Within
// this constructor the bare names mean the parameters, some already moved from.
WordWidget::WordWidget(WordEntry entry, QWidget* parent, QString context_sentence, QString language, bool is_known)
    : QFrame(parent),
      original(std::move(entry.original)),
      details(std::move(entry.details)),
      context_sentence(std::move(context_sentence)),
      language(std::move(language)),
      is_known(is_known) {
    init_ui();
}

QString WordWidget::word_markup() const {
    QStringList spans;
    // Both values go into one arg call, which substitutes them in a single pass: a word that
    // itself contains "%1" is shown as it is. Chained calls would replace that marker too.
    spans << QStringLiteral("<span style=\"color:%1; font-size:15px; font-weight:bold;\">%2</span>")
                 .arg(GOLD_LIGHT, escaped(details.word));
    // Without a type the whole span is left out, so no empty brackets appear after the word.
    if (!details.type.empty())
        spans << QStringLiteral("<span style=\"color:%1; font-size:12px;\">(%2)</span>")
                     .arg(TEXT_MUTED_2, escaped(word_types::turkish_name(details.type)));
    if (is_known)
        spans << QStringLiteral("<span style=\"color:%1; font-size:11px; font-weight:bold;\">&nbsp;\u2713 Sözlükte</span>")
                     .arg(EMERALD_LIGHT);
    return spans.join(QLatin1Char(' '));
}

void WordWidget::init_ui() {
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    // A QFrame selector also matches subclasses, QLabel among them, so a change to this border or
    // padding reaches the labels as well unless a rule of their own overrides it.
    setStyleSheet(QStringLiteral("QFrame { background-color: %1; border: %2; border-radius: 14px; padding: 8px;"
                                 " margin-bottom: 6px; }"
                                 "QLabel { color: %3; font-family: %4; }")
                      .arg(OX_BG_RAISED,
                           is_known ? QStringLiteral("2px solid %1").arg(EMERALD)
                                    : QStringLiteral("1px solid %1").arg(OX_BORDER),
                           TEXT_LIGHT, FONT_FAMILY));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);

    word_label = new QLabel(this);
    word_label->setTextFormat(Qt::RichText);
    // One colour and size: a plain-text label looks the same as rich text,
    // lays out far faster and never reads the text as markup.
    // A word whose translation could not be fetched says so instead of
    // standing there blank.
    const bool translated = !details.translation.empty();
    // The placeholder lives only in the label. details.translation stays empty, and that empty
    // string is what a later save request carries.
    translation_label =
        new QLabel(translated ? QString::fromStdString(details.translation) : QStringLiteral("(çeviri alınamadı)"), this);
    translation_label->setTextFormat(Qt::PlainText);
    translation_label->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;")
                                         .arg(translated ? EMERALD_LIGHT : TEXT_MUTED_2));

    add_btn = new QPushButton(this);
    add_btn->setCursor(Qt::PointingHandCursor);
    // The known state is what makes clicks do nothing here, since the button itself stays enabled.
    // The other branch relies on _save_state starting as ready.
    if (is_known) {
        _save_state = SaveState::known;
        add_btn->setText(QStringLiteral("\u2713 Zaten Sözlükte"));
        _style_added_button();
    } else {
        add_btn->setText(QStringLiteral("Sözlüğe Ekle"));
        _style_ready_button();
    }
    connect(add_btn, &QPushButton::clicked, this, &WordWidget::on_add_clicked);
    save_note_label = new QLabel(this);
    save_note_label->setTextFormat(Qt::PlainText);
    save_note_label->setWordWrap(true);
    save_note_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(GOLD_LIGHT));
    save_note_label->hide();

    // Text after the style sheet has set the font: one layout of the rich
    // text instead of one with the default font and another with the styled one.
    ensurePolished();
    word_label->setText(word_markup());
    layout->addWidget(word_label);
    layout->addWidget(translation_label);
    layout->addWidget(add_btn);
    layout->addWidget(save_note_label);
}

// Used for the first offer and again after a failed save. setStyleSheet replaces the button's
// previous sheet, so nothing of the saving look remains.
void WordWidget::_style_ready_button() {
    add_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                                          " border-radius: 10px; padding: 7px 12px; font-weight: bold;"
                                          " font-size: 12px; }"
                                          "QPushButton:hover { background: %3; }")
                               .arg(GOLD, GOLD_INK, GOLD_LIGHT));
}

// Shared by words known from the start and words just saved. It has no hover rule, so the button
// does not light up as if it could be pressed.
void WordWidget::_style_added_button() {
    add_btn->setStyleSheet(QStringLiteral("QPushButton { background: #123020; color: %1; border: 1px solid #1f5c42;"
                                          " border-radius: 10px; padding: 7px 12px; font-weight: bold;"
                                          " font-size: 12px; }")
                               .arg(EMERALD_LIGHT));
}

void WordWidget::on_add_clicked() {
    // One request at a time, none for a word already there.
    if (_save_state != SaveState::ready) return;
    // State and button text change before the signal goes out. A directly connected slot may call
    // show_save_outcome before emit returns; that call is ignored unless the state is saving, and
    // its button text would be overwritten if these lines came later.
    _save_state = SaveState::saving;
    add_btn->setText(QStringLiteral("Kaydediliyor…"));
    add_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                          " border-radius: 10px; padding: 7px 12px; font-weight: bold;"
                                          " font-size: 12px; }")
                               .arg(OX_BG_MUTED, TEXT_MUTED_1, OX_BORDER));
    save_note_label->hide();
    // The sentence the card was given wins over the entry's own example; if both are empty, an
    // empty example is sent.
    const QString example = context_sentence.isEmpty() ? QString::fromStdString(details.example) : context_sentence;
    emit add_word_signal(QString::fromStdString(details.word), QString::fromStdString(details.translation), example,
                         QString::fromStdString(details.type), language);
}

void WordWidget::show_save_outcome(bool saved, const QString& reason) {
    // A second report for the same request stops here too, because the first has already moved the
    // state on.
    if (_save_state != SaveState::saving) return;
    if (saved) {
        _save_state = SaveState::saved;
        add_btn->setText(QStringLiteral("\u2713 Eklendi"));
        _style_added_button();
        save_note_label->hide();
        return;
    }
    // Back to ready, so the next click passes the guard in on_add_clicked and sends the same word
    // again.
    _save_state = SaveState::ready;
    add_btn->setText(QStringLiteral("Tekrar Dene"));
    _style_ready_button();
    save_note_label->setText(reason);
    // An empty reason keeps the label hidden, so it takes no room in the layout.
    save_note_label->setVisible(!reason.isEmpty());
}

}  // namespace tolvaro::overlay
