// The visible words as a file: a CSV file or an Anki deck (anki.js).
//
// The CSV file (RFC 4180: comma-separated, CRLF line ends,
// fields with commas, quotes or line breaks quoted, quotes doubled), in UTF-8
// with a byte-order mark so that spreadsheet programs read the Turkish
// letters right. Flash-card programs map the columns on import.

import Papa from '../vendor/papaparse.js';
import { build_apkg } from './anki.js';
import { word_type_label } from './vocab.js';

export const CSV_HEADER = ['Kelime', 'Çeviri', 'Seviye', 'Kategori', 'Dil', 'Tür', 'Örnek', 'Kayıt Tarihi'];

// The local calendar day, YYYY-MM-DD.
function day_of(value) {
    const date = value ? new Date(value) : null;
    if (!date || Number.isNaN(date.getTime())) return '';
    const pad = (n) => String(n).padStart(2, '0');
    return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function csv_row(word) {
    return [word.english, word.turkish, word.level, word.category, word.language, word_type_label(word.word_type), word.example, day_of(word.created_at)]
        .map((v) => String(v ?? ''));
}

// Cells go out as they are: a leading "-" or "=" stays, since flash-card
// programs would show any escape character on the card.
export function words_to_csv(words) {
    return `\ufeff${Papa.unparse({ fields: CSV_HEADER, data: words.map(csv_row) }, { newline: '\r\n', escapeFormulae: false })}`;
}

function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000); // the download reads it after the click
}

export function download_csv(words, now = new Date()) {
    download(new Blob([words_to_csv(words)], { type: 'text/csv;charset=utf-8' }), `tolvaro-sozluk-${day_of(now)}.csv`);
}

export async function download_apkg(words, now = new Date()) {
    const bytes = await build_apkg(words, now);
    download(new Blob([bytes], { type: 'application/octet-stream' }), `tolvaro-sozluk-${day_of(now)}.apkg`);
}
