// Daily review of the saved words with the FSRS scheduler: the cards that are
// due first, then new words up to the user's daily limit. Each answer is
// written to the backend before the next card shows; a failed write leaves
// the card in place so that the answer can be given again.

import { createEmptyCard, fsrs, Rating, State } from '../vendor/ts-fsrs.js';
import { $, el, set_message, show } from './dom.js';
import { all_rows, supabase, words_error_text } from './backend.js';
import { example_parts, word_type_label } from './vocab.js';

export const DEFAULT_NEW_PER_DAY = 20;
export const MAX_NEW_PER_DAY = 1000;
const REQUEST_TIMEOUT_MS = 15000;
const REVIEW_COLUMNS = 'word_id,due,stability,difficulty,elapsed_days,scheduled_days,learning_steps,reps,lapses,state,last_review';
const CARD_WORD_COLUMNS = 'id,english,turkish,example,level,category,word_type,created_at';

// [rating, label, key]
const ANSWERS = [
    [Rating.Again, 'Tekrar', '1'],
    [Rating.Hard, 'Zor', '2'],
    [Rating.Good, 'İyi', '3'],
    [Rating.Easy, 'Kolay', '4'],
];

// The package's default parameters: 90 % retention, learning steps of 1 and
// 10 minutes, relearning after 10 minutes, no fuzz.
const scheduler = fsrs();

const number_tr = new Intl.NumberFormat('tr-TR', { maximumFractionDigits: 1 });

// "1 dk", "10 dk", "3 sa", "4 gün", "2,5 ay", "1,2 yıl"
export function interval_text(from, to) {
    const minutes = Math.max(0, (to.getTime() - from.getTime()) / 60000);
    if (minutes < 60) return `${Math.max(1, Math.round(minutes))} dk`;
    const hours = minutes / 60;
    if (hours < 24) return `${Math.round(hours)} sa`;
    const days = hours / 24;
    if (days < 30) return `${Math.round(days)} gün`;
    if (days < 365) return `${number_tr.format(days / 30)} ay`;
    return `${number_tr.format(days / 365)} yıl`;
}

function start_of_day(now) {
    return new Date(now.getFullYear(), now.getMonth(), now.getDate());
}

function end_of_day(now) {
    return new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
}

function card_of(row) {
    return {
        due: new Date(row.due),
        stability: row.stability,
        difficulty: row.difficulty,
        elapsed_days: row.elapsed_days,
        scheduled_days: row.scheduled_days,
        learning_steps: row.learning_steps,
        reps: row.reps,
        lapses: row.lapses,
        state: row.state,
        last_review: row.last_review ? new Date(row.last_review) : undefined,
    };
}

// The example sentence as nodes, the word marked.
export function marked_example(example, word) {
    return example_parts(example, word).map(({ text, marked }) => (marked ? el('mark', { text }) : text));
}

// A timed-out request is the one failure the words' texts do not name.
function failure_text(error) {
    const text = `${error?.name || ''} ${error?.message || ''} ${error?.details || ''}`;
    if (!error?.code && /AbortError|TimeoutError|timed out|aborted/i.test(text)) return 'Sunucu zamanında yanıt vermedi.';
    return words_error_text(error);
}

export class ReviewView {
    constructor() {
        this.user_id = null;
        this._entries = new Map(); // word id -> { word, card (null for a new card) }
        this._new_today = new Set(); // words first answered today
        this._limit = DEFAULT_NEW_PER_DAY;
        this._current = null; // { entry, revealed }
        this._busy = false;
        this._loaded = false;
        this._load_token = null;
        this._wake = null;
        this._day = null; // the local day the counts belong to

        $('review-show').addEventListener('click', () => this._reveal());
        $('review-reload').addEventListener('click', () => this.reload());
        $('review-new-limit').addEventListener('change', () => this._save_limit());
        // Enter commits the number and hands the keys back to the cards.
        $('review-new-limit').addEventListener('keydown', (event) => { if (event.key === 'Enter') event.target.blur(); });
        this._answer_buttons = new Map();
        for (const [rating, label, key] of ANSWERS) {
            const interval = el('span', { class: 'answer-interval' });
            const button = el('button', { type: 'button', class: `answer answer-${key}` }, [
                el('span', { class: 'answer-label', text: label }), interval, el('kbd', { text: key }),
            ]);
            button.addEventListener('click', () => this._answer(rating));
            $('review-answers').append(button);
            this._answer_buttons.set(rating, { button, interval });
        }
        document.addEventListener('keydown', (event) => this._on_key(event));
        document.addEventListener('visibilitychange', () => {
            // Back from the capture engine: words saved meanwhile become cards.
            if (document.visibilityState === 'visible' && this._active() && !this._current?.revealed && !this._busy) this.reload();
        });
    }

    set_user(user_id) {
        if (user_id === this.user_id) return;
        this.user_id = user_id;
        this._loaded = false;
        this._entries = new Map();
        this._current = null;
        clearTimeout(this._wake);
        if (user_id && this._active()) this.reload();
        else this._render();
    }

    // The view was opened: show what the backend holds now.
    open() {
        if (!this._busy) this.reload();
    }

    _active() {
        return !$('review-view').hidden;
    }

    async reload() {
        const user_id = this.user_id;
        if (!user_id) return;
        const token = {};
        this._load_token = token;
        if (!this._loaded) set_message($('review-message'), 'Kartlar yükleniyor…');
        const today = start_of_day(new Date()).toISOString();
        const [words, reviews, firsts, settings] = await Promise.all([
            all_rows(() => supabase.from('words').select(CARD_WORD_COLUMNS).eq('user_id', user_id).order('id')),
            all_rows(() => supabase.from('word_reviews').select(REVIEW_COLUMNS).eq('user_id', user_id).order('word_id')),
            all_rows(() => supabase.from('review_log').select('word_id').eq('user_id', user_id)
                .eq('previous_state', State.New).gte('reviewed_at', today).order('id')),
            supabase.from('review_settings').select('new_cards_per_day').eq('user_id', user_id).maybeSingle()
                .abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS)),
        ]);
        if (this._load_token !== token || this.user_id !== user_id) return; // a newer load or another user won
        const error = words.error || reviews.error || firsts.error || settings.error;
        if (error) {
            if (!this._loaded) {
                this._current = null;
                this._render();
            }
            set_message($('review-message'), `Kartlar yüklenemedi. ${failure_text(error)}`, 'error');
            return;
        }
        const states = new Map(reviews.data.map((r) => [Number(r.word_id), card_of(r)]));
        this._entries = new Map(words.data.map((w) => [Number(w.id), { word: w, card: states.get(Number(w.id)) || null }]));
        this._new_today = new Set(firsts.data.map((r) => Number(r.word_id)));
        this._limit = settings.data?.new_cards_per_day ?? DEFAULT_NEW_PER_DAY;
        this._day = today;
        $('review-new-limit').value = String(this._limit);
        this._loaded = true;
        set_message($('review-message'), '');
        // The card on screen stays unless it is gone or no longer up.
        const current = this._current && this._entries.get(Number(this._current.entry.word.id));
        if (current && this._eligible(current, new Date())) {
            this._current.entry = current;
            this._render();
        } else {
            this._next();
        }
    }

    _new_left() {
        return Math.max(0, this._limit - this._new_today.size);
    }

    _eligible(entry, now) {
        return entry.card ? entry.card.due <= now : this._new_left() > 0;
    }

    // Due cards by due time, then new words in the order they were saved.
    _pick(now) {
        let due = null;
        let fresh = null;
        for (const entry of this._entries.values()) {
            if (entry.card) {
                if (entry.card.due <= now && (!due || entry.card.due < due.card.due)) due = entry;
            } else if (!fresh || entry.word.created_at < fresh.word.created_at
                || (entry.word.created_at === fresh.word.created_at && Number(entry.word.id) < Number(fresh.word.id))) {
                fresh = entry;
            }
        }
        if (due) return due;
        return fresh && this._new_left() > 0 ? fresh : null;
    }

    _next() {
        clearTimeout(this._wake);
        // Past midnight the day's new words and due cards are counted afresh.
        if (this._loaded && start_of_day(new Date()).toISOString() !== this._day) {
            this.reload();
            return;
        }
        const entry = this._pick(new Date());
        this._current = entry ? { entry, revealed: false } : null;
        this._render();
    }

    _counts(now) {
        const day_end = end_of_day(now);
        let due = 0;
        let fresh = 0;
        let later = null;
        for (const entry of this._entries.values()) {
            if (!entry.card) fresh += 1;
            else if (entry.card.due < day_end) {
                due += 1;
                if (entry.card.due > now && (!later || entry.card.due < later)) later = entry.card.due;
            }
        }
        return { due, fresh, new_left: Math.min(fresh, this._new_left()), later };
    }

    _render() {
        const now = new Date();
        const counts = this._counts(now);
        $('review-due').textContent = String(counts.due);
        $('review-new').textContent = String(counts.new_left);
        const current = this._current;
        show($('review-card'), Boolean(current));
        show($('review-done'), !current && this._loaded);
        if (!current) {
            this._render_done(now, counts);
            return;
        }
        const { word, card } = current.entry;
        $('review-kind').textContent = card ? (card.state === State.Review ? 'Gözden geçirme' : 'Öğreniliyor') : 'Yeni';
        $('review-kind').dataset.kind = card ? String(card.state) : 'new';
        $('review-word').textContent = word.english;
        const example = $('review-example');
        example.replaceChildren(...(word.example ? marked_example(word.example, word.english) : []));
        show(example, Boolean(word.example));

        $('review-translation').textContent = word.turkish || '—';
        const meta = $('review-meta');
        meta.replaceChildren(
            ...(word.level ? [el('span', { class: `level level-${String(word.level).toLowerCase()}`, text: word.level })] : []),
            ...[word.category, word_type_label(word.word_type)].filter(Boolean).map((t) => el('span', { text: t })),
        );
        show($('review-back'), current.revealed);
        show($('review-show-row'), !current.revealed);
        show($('review-answers'), current.revealed);
        if (current.revealed) {
            const preview = scheduler.repeat(card || createEmptyCard(now), now);
            for (const [rating, { button, interval }] of this._answer_buttons) {
                interval.textContent = interval_text(now, preview[rating].card.due);
                button.disabled = this._busy;
            }
        }
    }

    _render_done(now, counts) {
        let text;
        if (this._entries.size === 0) {
            text = 'Sözlüğünüzde henüz kelime yok. Ekran okuyucuyla ya da Sözlüğüm sekmesinden kelime ekledikçe burada kart olarak çıkacaklar.';
        } else if (counts.later) {
            const at = counts.later.toLocaleTimeString('tr-TR', { hour: '2-digit', minute: '2-digit' });
            text = `Şimdilik bu kadar. Sıradaki kart ${at} sularında hazır olacak.`;
            clearTimeout(this._wake);
            this._wake = setTimeout(() => { if (!this._current) this._next(); }, counts.later - now + 500);
        } else if (counts.fresh > 0 && counts.new_left === 0) {
            text = `Bugünlük tekrar bitti. Günlük yeni kelime sınırına (${this._limit}) ulaştınız; kalan ${counts.fresh} yeni kelime yarın gelecek.`;
        } else {
            text = 'Bugünlük tekrar bitti. Yarın görüşmek üzere!';
        }
        $('review-done-text').textContent = text;
    }

    _reveal() {
        if (!this._current || this._current.revealed) return;
        this._current.revealed = true;
        this._render();
    }

    async _answer(rating) {
        const current = this._current;
        if (!current || !current.revealed || this._busy) return;
        const { entry } = current;
        const now = new Date();
        const { card } = scheduler.next(entry.card || createEmptyCard(now), now, rating);
        const row = {
            word_id: entry.word.id,
            user_id: this.user_id,
            rating,
            previous_state: entry.card ? entry.card.state : State.New,
            reviewed_at: now.toISOString(),
            due: card.due.toISOString(),
            stability: card.stability,
            difficulty: card.difficulty,
            elapsed_days: card.elapsed_days,
            scheduled_days: card.scheduled_days,
            learning_steps: card.learning_steps,
            reps: card.reps,
            lapses: card.lapses,
            state: card.state,
        };
        this._busy = true;
        this._render();
        set_message($('review-message'), '');
        let error;
        try {
            ({ error } = await supabase.from('review_log').insert(row).abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS)));
        } catch (err) {
            error = err;
        }
        this._busy = false;
        if (this._current !== current) return; // the view was reset meanwhile
        if (error) {
            set_message($('review-message'),
                `Cevabınız kaydedilemedi. ${failure_text(error)} Kart yerinde duruyor; yeniden cevaplayabilirsiniz.`, 'error');
            this._render();
            return;
        }
        if (!entry.card) this._new_today.add(Number(entry.word.id));
        entry.card = card;
        this._next();
    }

    async _save_limit() {
        const input = $('review-new-limit');
        const value = Number(input.value);
        if (!Number.isInteger(value) || value < 0 || value > MAX_NEW_PER_DAY) {
            set_message($('review-message'), `Günlük yeni kelime sayısı 0 ile ${MAX_NEW_PER_DAY} arasında bir tam sayı olmalı.`, 'error');
            input.value = String(this._limit);
            return;
        }
        if (!this.user_id || value === this._limit) return;
        const { error } = await supabase.from('review_settings')
            .upsert({ user_id: this.user_id, new_cards_per_day: value }, { onConflict: 'user_id' })
            .abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS));
        if (error) {
            set_message($('review-message'), `Ayar kaydedilemedi. ${failure_text(error)}`, 'error');
            input.value = String(this._limit);
            return;
        }
        this._limit = value;
        set_message($('review-message'), 'Günlük yeni kelime sayısı kaydedildi.', 'ok');
        // A new card that is over the new limit gives way; a revealed one stays.
        if (this._busy || this._current?.revealed) this._render();
        else this._next();
    }

    _on_key(event) {
        if (!this._active() || event.ctrlKey || event.altKey || event.metaKey) return;
        if (event.target.closest?.('input, textarea, select, [contenteditable]')) return;
        if ((event.key === ' ' || event.code === 'Space') && this._current) {
            event.preventDefault(); // no page scroll, no click on a focused button
            if (!event.repeat) this._reveal();
            return;
        }
        const answer = ANSWERS.find(([, , key]) => key === event.key);
        if (answer && this._current?.revealed && !event.repeat) {
            event.preventDefault();
            this._answer(answer[0]);
        }
    }
}
