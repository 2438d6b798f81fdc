// The dictionary as a CSV file (RFC 4180: comma-separated, CRLF line ends,
// fields with commas, quotes or line breaks quoted, quotes doubled), in UTF-8
// with a byte-order mark so that spreadsheet programs read the Turkish
// letters right. Flash-card programs map the columns on import.

import Papa from '../vendor/papaparse.js';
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

export function download_csv(words, now = new Date()) {
    const blob = new Blob([words_to_csv(words)], { type: 'text/csv;charset=utf-8' });
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = `tolvaro-sozluk-${day_of(now)}.csv`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000); // the download reads it after the click
}
