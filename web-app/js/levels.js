// The levels view: the curated word list by CEFR level and category, with
// each word's Turkish meaning and adding a listed word to the dictionary.

import { $, el, fill_select, set_message } from './dom.js';
import { CATEGORY_TR, LEVELS } from './vocab.js';

const PAGE_SIZE = 120;

export class LevelsView {
    constructor({ dictionary }) {
        this.dictionary = dictionary;
        this.levels = null;
        this.level = LEVELS[0];
        this.limit = PAGE_SIZE;
        fill_select($('levels-category'), Object.entries(CATEGORY_TR));
        $('levels-category').addEventListener('input', () => this._reset_and_render());
        $('levels-search').addEventListener('input', () => this._reset_and_render());
        $('levels-more').addEventListener('click', () => {
            this.limit += PAGE_SIZE;
            this.render();
        });
    }

    set_levels(levels) {
        this.levels = levels;
        this.render();
    }

    set_failed() {
        set_message($('levels-message'), 'Kelime listesi yüklenemedi. Sayfayı yenileyip tekrar deneyin.', 'error');
    }

    _reset_and_render() {
        this.limit = PAGE_SIZE;
        this.render();
    }

    render() {
        if (!this.levels) return;
        const entries = this.levels.entries;
        const counts = Object.fromEntries(LEVELS.map((l) => [l, 0]));
        for (const e of entries) if (e.level in counts) counts[e.level] += 1;
        $('level-tabs').replaceChildren(...LEVELS.map((level) => el('button', {
            type: 'button', role: 'tab', class: 'chip', 'aria-selected': String(level === this.level),
            dataset: { level }, text: `${level} (${counts[level]})`,
            onclick: () => {
                this.level = level;
                this._reset_and_render();
            },
        })));

        const category = $('levels-category').value;
        const query = $('levels-search').value.trim().toLocaleLowerCase('en');
        const matching = entries.filter((e) => e.level === this.level
            && (!category || e.category_key === category)
            && (!query || e.key.includes(query)));
        set_message($('levels-message'), matching.length
            ? `${this.level} seviyesinde ${matching.length} kelime`
            : 'Bu seçimle eşleşen kelime yok.');
        $('levels-list').replaceChildren(...matching.slice(0, this.limit).map((e) => this._item(e)));
        $('levels-more').hidden = matching.length <= this.limit;
    }

    _item(entry) {
        const saved = this.dictionary.has(entry.word);
        const button = el('button', {
            type: 'button', class: saved ? 'ghost small-button' : 'primary small-button',
            text: saved ? 'Sözlükte ✓' : 'Sözlüğe Ekle', disabled: saved,
        });
        const note = el('span', { class: 'small', role: 'status' });
        button.addEventListener('click', async () => {
            button.disabled = true;
            const failure = await this.dictionary.add({
                english: entry.word, turkish: entry.turkish, example: entry.example, level: entry.level,
                category: entry.category, word_type: entry.word_type, source: 'word_list',
            });
            if (failure) {
                set_message(note, failure, 'error');
                button.disabled = this.dictionary.has(entry.word);
            }
            // success re-renders the list through the dictionary's change hook
        });
        return el('li', { class: 'word compact-word', dataset: { word: entry.key } }, [
            el('div', { class: 'word-text' }, [
                el('div', { class: 'word-head' }, [
                    el('span', { class: 'word-english', text: entry.word }),
                    el('span', { class: 'word-meta', text: entry.category || '' }),
                ]),
                entry.turkish ? el('span', { class: 'word-turkish', text: entry.turkish }) : null,
                note,
            ]),
            button,
        ]);
    }
}
