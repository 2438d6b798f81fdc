// The dictionary as an Anki deck (.apkg): a zip of `collection.anki2`, an
// SQLite database in Anki's schema 11 (the package form that every Anki since
// 2.1 and AnkiDroid import), and an empty media list. One note per word, one
// card per note. Anki matches an imported note by its guid, the note type and
// deck by their ids: all three are derived from fixed values or the word, so
// importing a later export again updates the notes instead of adding copies.

import { strToU8, zipSync } from '../vendor/fflate.js';
import { example_parts, normalise_word, word_type_label } from './vocab.js';

export const DECK_ID = 1797811200001;
export const NOTETYPE_ID = 1797811200002;
export const DECK_NAME = 'Tolvaro Sözlük';
export const NOTETYPE_NAME = 'Tolvaro Kelime';
export const FIELD_NAMES = ['Kelime', 'Çeviri', 'Örnek', 'Seviye', 'Kategori', 'Tür'];
// When the card templates or the style change, this moves on, and Anki takes
// the new ones; until then a user's own changes to them in Anki stay.
const NOTETYPE_MOD_SECONDS = 1797811200;
const DAY_MS = 86400000;
const FIELD_SEPARATOR = '\x1f';

const FRONT = `<div class="kelime">{{Kelime}}</div>
{{#Tür}}<div class="tur">{{Tür}}</div>{{/Tür}}
{{#Örnek}}<div class="ornek">{{Örnek}}</div>{{/Örnek}}`;
const BACK = `{{FrontSide}}
<hr id="answer">
<div class="ceviri">{{Çeviri}}</div>
<div class="bilgi">{{#Seviye}}<span>Seviye: {{Seviye}}</span>{{/Seviye}} {{#Kategori}}<span>Kategori: {{Kategori}}</span>{{/Kategori}}</div>`;
const CSS = `.card { font-family: "Segoe UI", "Noto Sans", sans-serif; font-size: 22px; text-align: center; color: #1b2233; background: #fff; }
.nightMode.card, .night_mode .card { color: #e8ecf4; background: #171e2e; }
.kelime { font-size: 34px; font-weight: 600; }
.tur { font-size: 16px; opacity: 0.7; margin-top: 4px; }
.ornek { font-size: 18px; font-style: italic; margin-top: 14px; }
.ornek b { font-style: normal; }
.ceviri { font-size: 28px; }
.bilgi { font-size: 15px; opacity: 0.7; margin-top: 10px; }
.bilgi span { margin: 0 6px; }`;

const SCHEMA = `
create table col (id integer primary key, crt integer not null, mod integer not null, scm integer not null,
  ver integer not null, dty integer not null, usn integer not null, ls integer not null, conf text not null,
  models text not null, decks text not null, dconf text not null, tags text not null);
create table notes (id integer primary key, guid text not null, mid integer not null, mod integer not null,
  usn integer not null, tags text not null, flds text not null, sfld integer not null, csum integer not null,
  flags integer not null, data text not null);
create table cards (id integer primary key, nid integer not null, did integer not null, ord integer not null,
  mod integer not null, usn integer not null, type integer not null, queue integer not null, due integer not null,
  ivl integer not null, factor integer not null, reps integer not null, lapses integer not null, left integer not null,
  odue integer not null, odid integer not null, flags integer not null, data text not null);
create table revlog (id integer primary key, cid integer not null, usn integer not null, ease integer not null,
  ivl integer not null, lastIvl integer not null, factor integer not null, time integer not null, type integer not null);
create table graves (usn integer not null, oid integer not null, type integer not null);
create index ix_notes_usn on notes (usn);
create index ix_cards_usn on cards (usn);
create index ix_revlog_usn on revlog (usn);
create index ix_cards_nid on cards (nid);
create index ix_cards_sched on cards (did, queue, due);
create index ix_revlog_cid on revlog (cid);
create index ix_notes_csum on notes (csum);`;

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Anki fields are HTML: the text shown as written, its line breaks kept.
export function field_html(text) {
    return String(text ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]).replace(/\r\n|\r|\n/g, '<br>');
}

function example_html(example, word) {
    return example_parts(example, word).map(({ text, marked }) => (marked ? `<b>${field_html(text)}</b>` : field_html(text))).join('');
}

// A tag is one word to Anki; "::" nests it under "Seviye" or "Kategori".
function tag(prefix, value) {
    const text = String(value ?? '').trim().replace(/\s+/g, '_');
    return text ? `${prefix}::${text}` : '';
}

export function note_tags(word) {
    return [tag('Seviye', word.level), tag('Kategori', word.category)].filter(Boolean);
}

export function note_fields(word) {
    return [
        field_html(word.english),
        field_html(word.turkish),
        example_html(word.example, word.english),
        field_html(word.level),
        field_html(word.category),
        field_html(word_type_label(word.word_type)),
    ];
}

// FNV-1a, 64 bits, over the UTF-8 bytes: the same everywhere, with no
// secure context needed (unlike SubtleCrypto).
function hash64(text) {
    let h = 0xcbf29ce484222325n;
    for (const byte of new TextEncoder().encode(text)) h = BigInt.asUintN(64, (h ^ BigInt(byte)) * 0x100000001b3n);
    return h;
}

// Anki reads a note id as the time it was made, in milliseconds: the day the
// word was saved, and a point in that day from the word.
function note_id(key, created_at) {
    const created = Date.parse(created_at ?? '');
    const day = Number.isNaN(created) ? NOTETYPE_MOD_SECONDS * 1000 : Math.floor(created / DAY_MS) * DAY_MS;
    return day + Number(hash64(`id:${key}`) % BigInt(DAY_MS));
}

function guid(key) {
    return `tolvaro-${hash64(`guid:${key}`).toString(36)}`;
}

// Anki's duplicate check: the first 8 hex digits of the SHA-1 of the first
// field's text. Outside a secure context there is no SHA-1 here; Anki
// computes it again on import, so 0 only leaves older versions unchecked.
async function field_checksum(text) {
    if (!globalThis.crypto?.subtle) return 0;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-1', new TextEncoder().encode(text)));
    return ((digest[0] << 24) | (digest[1] << 16) | (digest[2] << 8) | digest[3]) >>> 0;
}

// Each word with its guid and note id, in the given order. A key is the word
// as the dictionary compares words; two words that only the letter case
// tells apart take their exact spelling in too. Ids taken twice in a day move
// on by one, in key order, so the same words always get the same ids.
export function note_identities(words) {
    const keyed = words.map((word) => ({ word, key: normalise_word(word.english), exact: String(word.english ?? '') }));
    const by_key = [...keyed].sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : a.exact < b.exact ? -1 : a.exact > b.exact ? 1 : 0));
    const seen_keys = new Set();
    const used_ids = new Set();
    for (const item of by_key) {
        if (seen_keys.has(item.key)) item.key = `${item.key}\u0000${item.exact}`;
        seen_keys.add(item.key);
        let id = note_id(item.key, item.word.created_at);
        while (used_ids.has(id)) id += 1;
        used_ids.add(id);
        item.id = id;
        item.guid = guid(item.key);
    }
    return keyed.map(({ word, id, guid: g }) => ({ word, id, guid: g }));
}

function notetype() {
    return {
        id: NOTETYPE_ID,
        name: NOTETYPE_NAME,
        type: 0,
        mod: NOTETYPE_MOD_SECONDS,
        usn: 0,
        sortf: 0,
        did: DECK_ID,
        tmpls: [{ name: 'Kelime → Anlam', ord: 0, qfmt: FRONT, afmt: BACK, bqfmt: '', bafmt: '', did: null, bfont: '', bsize: 0 }],
        flds: FIELD_NAMES.map((name, ord) => ({ name, ord, sticky: false, rtl: false, font: 'Arial', size: 20, media: [] })),
        css: CSS,
        latexPre: '\\documentclass[12pt]{article}\n\\special{papersize=3in,5in}\n\\usepackage[utf8]{inputenc}\n'
            + '\\usepackage{amssymb,amsmath}\n\\pagestyle{empty}\n\\setlength{\\parindent}{0in}\n\\begin{document}\n',
        latexPost: '\\end{document}',
        latexsvg: false,
        req: [[0, 'any', [0]]],
        tags: [],
        vers: [],
    };
}

function deck(id, name, now_s, desc) {
    return {
        id, name, mod: now_s, usn: 0, desc, dyn: 0, conf: 1, collapsed: false, browserCollapsed: false,
        lrnToday: [0, 0], revToday: [0, 0], newToday: [0, 0], timeToday: [0, 0], extendNew: 0, extendRev: 0,
    };
}

// Anki's default options group, which the deck uses.
const DECK_OPTIONS = {
    id: 1, mod: 0, name: 'Default', usn: 0, maxTaken: 60, autoplay: true, timer: 0, replayq: true, dyn: false,
    new: { bury: false, delays: [1, 10], initialFactor: 2500, ints: [1, 4, 0], order: 1, perDay: 20 },
    rev: { bury: false, ease4: 1.3, ivlFct: 1, maxIvl: 36500, perDay: 200, hardFactor: 1.2 },
    lapse: { delays: [10], leechAction: 1, leechFails: 8, minInt: 1, mult: 0 },
};

let sql_ready = null;

// sql.js and its WebAssembly file, fetched on the first export only. sql.js
// keeps a failed start for the page's life: only a reload tries again.
function load_sql() {
    sql_ready ||= import('../vendor/sql-wasm.js')
        .then(({ default: init }) => init({ locateFile: () => new URL('../vendor/sql-wasm.wasm', import.meta.url).href }));
    return sql_ready;
}

// The .apkg file's bytes for `words`, in their order (new cards come in it).
export async function build_apkg(words, now = new Date()) {
    const SQL = await load_sql();
    const now_ms = now.getTime();
    const now_s = Math.floor(now_ms / 1000);
    const notes = note_identities(words);
    const rows = await Promise.all(notes.map(async ({ word, id, guid: g }) => {
        const sort_text = String(word.english ?? '');
        return { id, guid: g, fields: note_fields(word), sort_text, csum: await field_checksum(sort_text), tags: note_tags(word) };
    }));
    const tags = Object.fromEntries(rows.flatMap((row) => row.tags).map((t) => [t, 0]));

    const db = new SQL.Database();
    try {
        db.exec(SCHEMA);
        const conf = {
            nextPos: rows.length + 1, estTimes: true, activeDecks: [DECK_ID], sortType: 'noteFld', timeLim: 0,
            sortBackwards: false, addToCur: true, curDeck: DECK_ID, newSpread: 0, dueCounts: true, curModel: NOTETYPE_ID,
            collapseTime: 1200,
        };
        // Every collection has deck 1; dated 0, it changes nothing where it is imported.
        const decks = {
            1: deck(1, 'Default', 0, ''),
            [DECK_ID]: deck(DECK_ID, DECK_NAME, now_s, 'Tolvaro sözlüğünüzden dışa aktarılan kelimeler.'),
        };
        db.run('insert into col values (1, ?, ?, ?, 11, 0, 0, 0, ?, ?, ?, ?, ?)', [
            Math.floor(now_s / 86400) * 86400, now_ms, now_ms, JSON.stringify(conf),
            JSON.stringify({ [NOTETYPE_ID]: notetype() }), JSON.stringify(decks), JSON.stringify({ 1: DECK_OPTIONS }),
            JSON.stringify(tags),
        ]);
        const add_note = db.prepare('insert into notes values (?, ?, ?, ?, 0, ?, ?, ?, ?, 0, \'\')');
        const add_card = db.prepare('insert into cards values (?, ?, ?, 0, ?, 0, 0, 0, ?, 0, 0, 0, 0, 0, 0, 0, 0, \'\')');
        try {
            db.exec('begin');
            rows.forEach((row, position) => {
                const id = BigInt(row.id);
                const tag_text = row.tags.length ? ` ${row.tags.join(' ')} ` : '';
                add_note.run([id, row.guid, BigInt(NOTETYPE_ID), now_s, tag_text, row.fields.join(FIELD_SEPARATOR), row.sort_text, row.csum]);
                // One card per note: the card takes the note's id, which no other card has.
                add_card.run([id, id, BigInt(DECK_ID), now_s, position + 1]);
            });
            db.exec('commit');
        } finally {
            add_note.free();
            add_card.free();
        }
        return zipSync({ 'collection.anki2': db.export(), media: strToU8('{}') });
    } finally {
        db.close();
    }
}
