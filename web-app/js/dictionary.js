// The user's dictionary: the rows of `words`, searched and filtered here,
// with adding by hand and deleting.

import { $, el, fill_select, set_message, show } from './dom.js';
import { all_rows, supabase, WORD_COLUMNS, words_error_text } from './backend.js';
import { CATEGORY_TR, LANGUAGES, LEVELS, WORD_TYPES, estimate_level, normalise_word, word_type_label } from './vocab.js';

const DELETE_CONFIRM_MS = 4000;

export class Dictionary {
    constructor({ on_change }) {
        this.words = [];
        this.user_id = null;
        this.word_levels = null;
        this._on_change = on_change;
        this._loading = null;

        fill_select($('dict-level'), LEVELS.map((l) => [l, l]));
        fill_select($('add-level'), LEVELS.map((l) => [l, l]));
        fill_select($('add-category'), Object.values(CATEGORY_TR).map((c) => [c, c]));
        fill_select($('add-type'), WORD_TYPES, { keep_first: false });
        fill_select($('add-language'), LANGUAGES.map((l) => [l, l]), { keep_first: false });
        for (const id of ['dict-search', 'dict-level', 'dict-category']) $(id).addEventListener('input', () => this.render());
        $('add-form').addEventListener('submit', (event) => {
            event.preventDefault();
            this._add_from_form();
        });
        this._prefilled = {};
        $('add-english').addEventListener('input', () => this._prefill_from_list());
        $('add-turkish').addEventListener('input', () => this._show_suggestion_hint());
    }

    // The word lists render one button per entry, so the saved keys are kept
    // until `words` is replaced (it is never changed in place).
    has(word) {
        if (this._keys_of !== this.words) {
            this._keys = new Set(this.words.map((w) => normalise_word(w.english)));
            this._keys_of = this.words;
        }
        return this._keys.has(normalise_word(word));
    }

    set_word_levels(levels) {
        this.word_levels = levels;
    }

    clear() {
        this.user_id = null;
        this.words = [];
        this.render();
    }

    async load(user_id) {
        this.user_id = user_id;
        set_message($('dict-message'), 'Sözlük yükleniyor…');
        const request = all_rows(() => supabase.from('words').select(WORD_COLUMNS).eq('user_id', user_id)
            .order('created_at', { ascending: false }).order('id', { ascending: false }));
        this._loading = request;
        const { data, error } = await request;
        if (this._loading !== request || this.user_id !== user_id) return; // a newer load or a sign-out won
        if (error) {
            set_message($('dict-message'), `Sözlük yüklenemedi. ${words_error_text(error)}`, 'error');
            return;
        }
        this.words = Array.isArray(data) ? data : [];
        this.render();
        this._on_change();
    }

    // Inserts one row; returns '' on success or the Turkish reason it failed.
    async add(fields) {
        const english = String(fields.english || '').trim();
        if (!english) return 'Lütfen bir kelime yazın.';
        if (!this.user_id) return 'Sözlük açılmadığı için kelime eklenemiyor.';
        if (this.has(english)) return 'Bu kelime zaten sözlüğünüzde.';
        const row = {
            user_id: this.user_id,
            english,
            turkish: String(fields.turkish || '').trim(),
            example: String(fields.example || '').trim(),
            level: fields.level || estimate_level(english),
            category: fields.category || '',
            language: fields.language || 'İngilizce',
            word_type: fields.word_type || '',
            notes: fields.notes || '',
            source: fields.source || 'manual',
        };
        const { data, error } = await supabase.from('words').insert(row).select(WORD_COLUMNS).single();
        if (error) {
            if (error.code === '23505') this.load(this.user_id); // saved elsewhere meanwhile: show it
            return words_error_text(error);
        }
        this.words = [data, ...this.words.filter((w) => w.id !== data.id)];
        this.render();
        this._on_change();
        return '';
    }

    async remove(word) {
        const { data, error } = await supabase.from('words').delete().eq('id', word.id).select('id');
        if (error || !Array.isArray(data) || data.length === 0) {
            set_message($('dict-message'), error ? `Kelime silinemedi. ${words_error_text(error)}` : 'Kelime silinemedi.', 'error');
            return;
        }
        this.words = this.words.filter((w) => w.id !== word.id);
        set_message($('dict-message'), `“${word.english}” sözlükten silindi.`, 'ok');
        this.render({ keep_message: true });
        this._on_change();
    }

    // Level, category and translation follow the typed word while they hold
    // what an earlier lookup put there; a choice of the user's own stays.
    _prefill_from_list() {
        const entry = this.word_levels?.by_word.get(normalise_word($('add-english').value));
        const wanted = { 'add-level': entry?.level || '', 'add-category': entry?.category || '', 'add-turkish': entry?.turkish || '' };
        for (const [id, value] of Object.entries(wanted)) {
            const field = $(id);
            if (field.value === '' || field.value === this._prefilled[id]) {
                field.value = value;
                this._prefilled[id] = value;
            }
        }
        this._show_suggestion_hint();
    }

    _show_suggestion_hint() {
        const suggested = this._prefilled['add-turkish'];
        show($('add-turkish-hint'), Boolean(suggested) && $('add-turkish').value === suggested);
    }

    async _add_from_form() {
        const form = $('add-form');
        const message = $('add-message');
        const button = form.querySelector('button[type=submit]');
        this._prefill_from_list();
        button.disabled = true;
        set_message(message, 'Ekleniyor…');
        const failure = await this.add({
            english: $('add-english').value,
            turkish: $('add-turkish').value,
            example: $('add-example').value,
            level: $('add-level').value,
            category: $('add-category').value,
            language: $('add-language').value,
            word_type: $('add-type').value,
        });
        button.disabled = false;
        if (failure) {
            set_message(message, failure, 'error');
            return;
        }
        set_message(message, 'Kelime sözlüğe eklendi.', 'ok');
        for (const id of ['add-english', 'add-turkish', 'add-example']) $(id).value = '';
        $('add-level').value = '';
        $('add-category').value = '';
        $('add-type').value = '';
        this._prefilled = {};
        this._show_suggestion_hint();
        $('add-english').focus();
    }

    // The words the list shows now, in its order.
    visible_words() {
        return this._filtered();
    }

    _filtered() {
        const query = $('dict-search').value.trim().toLocaleLowerCase('tr');
        const level = $('dict-level').value;
        const category = $('dict-category').value;
        return this.words.filter((w) => {
            if (level && w.level !== level) return false;
            if (category && w.category !== category) return false;
            if (!query) return true;
            return [w.english, w.turkish, w.example].some((v) => String(v || '').toLocaleLowerCase('tr').includes(query));
        });
    }

    render({ keep_message = false } = {}) {
        // Categories of saved words may come from elsewhere: offer every one in use.
        const categories = new Set(Object.values(CATEGORY_TR));
        for (const w of this.words) if (w.category) categories.add(w.category);
        fill_select($('dict-category'), [...categories].sort((a, b) => a.localeCompare(b, 'tr')).map((c) => [c, c]));

        const shown = this._filtered();
        $('dict-count').textContent = this.words.length ? `${shown.length} / ${this.words.length} kelime` : '';
        if (!keep_message) {
            set_message($('dict-message'), this.words.length === 0 ? 'Sözlüğünüzde henüz kelime yok. Sağdaki formdan ya da Seviyeler sekmesinden ekleyebilirsiniz.'
                : shown.length === 0 ? 'Aramanızla eşleşen kelime yok.' : '');
        }
        $('dict-list').replaceChildren(...shown.map((w) => this._item(w)));
    }

    _item(word) {
        const created = word.created_at ? new Date(word.created_at) : null;
        const when = created && !Number.isNaN(created.getTime())
            ? created.toLocaleDateString('tr-TR', { day: 'numeric', month: 'long', year: 'numeric' }) : '';
        const meta = [word.category, word.language, word_type_label(word.word_type)].filter(Boolean);
        const remove = el('button', { type: 'button', class: 'danger small-button', text: 'Sil', title: 'Sözlükten sil' });
        let armed = null;
        remove.addEventListener('click', () => {
            if (!armed) {
                remove.textContent = 'Emin misiniz?';
                remove.classList.add('armed');
                armed = setTimeout(() => {
                    armed = null;
                    remove.textContent = 'Sil';
                    remove.classList.remove('armed');
                }, DELETE_CONFIRM_MS);
                return;
            }
            clearTimeout(armed);
            remove.disabled = true;
            this.remove(word).finally(() => { remove.disabled = false; });
        });
        return el('li', { class: 'word', dataset: { word: normalise_word(word.english) } }, [
            el('div', { class: 'word-main' }, [
                el('span', { class: 'word-english', text: word.english }),
                word.level ? el('span', { class: `level level-${String(word.level).toLowerCase()}`, text: word.level }) : null,
                el('span', { class: 'word-turkish', text: word.turkish || '—' }),
            ]),
            meta.length ? el('div', { class: 'word-meta', text: meta.join(' · ') }) : null,
            word.example ? el('div', { class: 'word-example', text: word.example }) : null,
            el('div', { class: 'word-foot' }, [
                el('span', { class: 'muted small', text: when ? `Eklenme: ${when}` : '' }),
                remove,
            ]),
        ]);
    }
}
