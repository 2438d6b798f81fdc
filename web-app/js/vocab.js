// Vocabulary facts shared with the capture engine: CEFR levels, the Turkish
// category names and the level estimate for words outside the list.

export const LEVELS = ['A1', 'A2', 'B1', 'B2', 'C1', 'C2'];

export const CATEGORY_TR = {
    greetings: 'Selamlaşma',
    food: 'Yiyecek',
    daily_life: 'Günlük Yaşam',
    education: 'Eğitim',
    society: 'Toplum',
    travel: 'Seyahat',
    nature: 'Doğa',
    emotions: 'Duygular',
    abstract: 'Soyut',
    work: 'İş',
    academic: 'Akademik',
    arts: 'Sanat',
    business: 'İş Dünyası',
    health: 'Sağlık',
    science: 'Bilim',
    technology: 'Teknoloji',
};

export const LANGUAGES = ['İngilizce', 'Almanca', 'İspanyolca', 'Fransızca', 'Japonca', 'Korece', 'Çince', 'Arapça', 'Rusça', 'Portekizce', 'Türkçe'];

// Parts of speech are stored in English, as the capture engine stores them.
export const WORD_TYPES = [
    ['', 'Belirtilmemiş'], ['noun', 'İsim'], ['verb', 'Fiil'], ['adjective', 'Sıfat'], ['adverb', 'Zarf'],
    ['pronoun', 'Zamir'], ['preposition', 'Edat'], ['conjunction', 'Bağlaç'], ['interjection', 'Ünlem'], ['phrase', 'İfade'],
];
const WORD_TYPE_TR = Object.fromEntries(WORD_TYPES.filter(([k]) => k));

export function word_type_label(type) {
    return WORD_TYPE_TR[String(type || '').toLowerCase()] || String(type || '');
}

const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;
const LETTER = /\p{L}/u;

// The code point that ends before `index`, or ''.
function code_point_before(text, index) {
    if (index <= 0) return '';
    const unit = text.charCodeAt(index - 1);
    const pair = unit >= 0xdc00 && unit <= 0xdfff && index >= 2;
    return String.fromCodePoint(text.codePointAt(index - (pair ? 2 : 1)));
}

function code_point_at(text, index) {
    return index < text.length ? String.fromCodePoint(text.codePointAt(index)) : '';
}

// The example sentence in parts, { text, marked }, the word (or, failing
// that, a word that begins with it, as "rides" for "ride") marked; the review
// card and the Anki deck both show it so. The word's own pattern holds no
// letter classes: those make every compiled pattern slow, one per word.
export function example_parts(example, word) {
    const text = String(example || '');
    const target = String(word || '').trim();
    if (!target) return text ? [{ text, marked: false }] : [];
    const pattern = new RegExp(target.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'giu');
    const find = (whole) => {
        const found = [];
        pattern.lastIndex = 0;
        for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
            const start = match.index;
            let end = start + match[0].length;
            if (LETTER_OR_DIGIT.test(code_point_before(text, start)) || (whole && LETTER_OR_DIGIT.test(code_point_at(text, end)))) {
                pattern.lastIndex = start + code_point_at(text, start).length;
                continue;
            }
            if (!whole) while (LETTER.test(code_point_at(text, end))) end += code_point_at(text, end).length;
            found.push([start, end]);
            pattern.lastIndex = end;
        }
        return found;
    };
    const whole = find(true);
    const parts = [];
    let last = 0;
    for (const [start, end] of whole.length ? whole : find(false)) {
        if (start > last) parts.push({ text: text.slice(last, start), marked: false });
        parts.push({ text: text.slice(start, end), marked: true });
        last = end;
    }
    if (last < text.length) parts.push({ text: text.slice(last), marked: false });
    return parts;
}

export function normalise_word(word) {
    return String(word ?? '').trim().toLocaleLowerCase('en');
}

// Rough level from the number of letters, as the engine estimates it.
export function estimate_level(word) {
    const letters = (String(word ?? '').match(/\p{L}/gu) || []).length;
    if (letters <= 3) return 'A1';
    if (letters <= 5) return 'A2';
    if (letters <= 7) return 'B1';
    if (letters <= 9) return 'B2';
    if (letters <= 11) return 'C1';
    return 'C2';
}

// The curated list as { entries: [{ word, key, level, category_key, category, ... }], by_word: Map },
// key being the word as normalise_word gives it.
export async function load_word_levels(url = 'data/word-levels.json') {
    const res = await fetch(url, { cache: 'no-cache', signal: AbortSignal.timeout(15000) });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    const data = await res.json();
    if (!Array.isArray(data)) throw new Error('not a list');
    const by_word = new Map();
    for (const item of data) {
        if (!item || typeof item !== 'object' || typeof item.word !== 'string') continue;
        const key = normalise_word(item.word);
        if (!key) continue;
        const level = typeof item.level === 'string' && item.level.trim() ? item.level.trim().toUpperCase() : estimate_level(key);
        const category_key = typeof item.category === 'string' ? item.category : '';
        by_word.set(key, {
            word: item.word.trim(),
            key,
            level,
            category_key,
            category: CATEGORY_TR[category_key] || '',
            turkish: typeof item.turkish === 'string' ? item.turkish : (typeof item.translation === 'string' ? item.translation : ''),
            example: typeof item.example === 'string' ? item.example : '',
            word_type: typeof item.type === 'string' ? item.type : '',
        });
    }
    // A word listed twice keeps its later entry, as in the engine.
    return { entries: [...by_word.values()], by_word };
}
