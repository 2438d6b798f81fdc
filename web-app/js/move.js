// Copies the words of this computer's dictionary, with their review state and
// log, to the signed-in cloud account. A word the account already has (same
// word, any letter case) is not added again; its answers that the account
// lacks are. So a second run adds nothing, and a run cut short is completed
// by the next one. The local words stay.
//
// A screen-captured word keeps its origin as source "local_capture": the
// backend limits rows with source "capture" per day, and moved words are
// neither today's captures nor should they use up today's limit.

import { all_rows, words_error_text } from './backend.js';

export const MOVED_CAPTURE_SOURCE = 'local_capture';
// Rows and bytes of one insert: well within the body limits of both servers.
export const BATCH_ROWS = 100;
export const BATCH_BYTES = 48 * 1024;
const WORD_FIELDS = ['english', 'turkish', 'example', 'level', 'category', 'language', 'word_type', 'notes', 'source'];
const STATE_FIELDS = ['due', 'stability', 'difficulty', 'elapsed_days', 'scheduled_days', 'learning_steps', 'reps', 'lapses', 'state'];
const LOG_COLUMNS = ['word_id', 'rating', 'previous_state', 'reviewed_at', ...STATE_FIELDS].join(',');
const STATE_COLUMNS = ['word_id', ...STATE_FIELDS, 'last_review'].join(',');

const key_of = (english) => String(english ?? '').trim().toLowerCase();

// One answer, whatever the server's timestamp format.
function answer_key(row) {
    return `${new Date(row.reviewed_at).getTime()}:${Number(row.rating)}`;
}

// Consecutive slices of `rows` within the row and byte bounds.
export function batches(rows, { max_rows = BATCH_ROWS, max_bytes = BATCH_BYTES } = {}) {
    const out = [];
    let current = [];
    let bytes = 2;
    for (const row of rows) {
        const size = new TextEncoder().encode(JSON.stringify(row)).length + 1;
        if (current.length && (current.length >= max_rows || bytes + size > max_bytes)) {
            out.push(current);
            current = [];
            bytes = 2;
        }
        current.push(row);
        bytes += size;
    }
    if (current.length) out.push(current);
    return out;
}

class MoveError extends Error {
    constructor(what, error) {
        super(`${what} ${error ? words_error_text(error) : ''}`.trim());
    }
}

async function read(what, make_query) {
    const { data, error } = await all_rows(make_query);
    if (error) throw new MoveError(what, error);
    return data;
}

function word_row(word, user_id) {
    const row = { user_id };
    for (const field of WORD_FIELDS) row[field] = String(word[field] ?? '');
    if (row.source === 'capture') row.source = MOVED_CAPTURE_SOURCE;
    return row;
}

// `local` and `cloud` are clients; returns { words, added, existing, answers }
// or throws an Error with Turkish text. on_progress(done, total) after each batch.
export async function move_local_words({ local, local_user_id, cloud, cloud_user_id, on_progress = () => {} }) {
    const words = await read('Bu bilgisayardaki kelimeler okunamadı.', () => local.from('words')
        .select(`id,${WORD_FIELDS.join(',')},created_at`).eq('user_id', local_user_id).order('created_at').order('id'));
    const local_logs = await read('Bu bilgisayardaki tekrar geçmişi okunamadı.', () => local.from('review_log')
        .select(LOG_COLUMNS).eq('user_id', local_user_id).order('reviewed_at').order('id'));
    const local_states = await read('Bu bilgisayardaki tekrar durumları okunamadı.', () => local.from('word_reviews')
        .select(STATE_COLUMNS).eq('user_id', local_user_id).order('word_id'));
    const cloud_words = new Map();
    const read_cloud_words = async () => {
        const rows = await read('Hesabınızdaki kelimeler okunamadı.', () => cloud.from('words')
            .select('id,english').eq('user_id', cloud_user_id).order('id'));
        for (const row of rows) cloud_words.set(key_of(row.english), String(row.id));
    };
    await read_cloud_words();
    const cloud_answers = new Map(); // cloud word id -> Set of answer keys
    for (const row of await read('Hesabınızdaki tekrar geçmişi okunamadı.', () => cloud.from('review_log')
        .select('word_id,reviewed_at,rating').eq('user_id', cloud_user_id).order('id'))) {
        const id = String(row.word_id);
        if (!cloud_answers.has(id)) cloud_answers.set(id, new Set());
        cloud_answers.get(id).add(answer_key(row));
    }
    const cloud_states = new Set((await read('Hesabınızdaki tekrar durumları okunamadı.', () => cloud.from('word_reviews')
        .select('word_id').eq('user_id', cloud_user_id).order('word_id'))).map((r) => String(r.word_id)));

    const logs_by_word = new Map();
    for (const row of local_logs) {
        const id = String(row.word_id);
        if (!logs_by_word.has(id)) logs_by_word.set(id, []);
        logs_by_word.get(id).push(row);
    }
    const state_by_word = new Map(local_states.map((r) => [String(r.word_id), r]));

    const result = { words: words.length, added: 0, existing: 0, answers: 0 };
    let done = 0;
    on_progress(done, words.length);
    for (const batch of batches(words.map((w) => word_row(w, cloud_user_id)))) {
        const slice = words.slice(done, done + batch.length);
        let fresh = batch.filter((row) => !cloud_words.has(key_of(row.english)));
        let { data, error } = fresh.length
            ? await cloud.from('words').insert(fresh).select('id,english') : { data: [], error: null };
        if (error?.code === '23505') {
            // Saved to the account meanwhile (the engine, another tab): look again.
            await read_cloud_words();
            fresh = batch.filter((row) => !cloud_words.has(key_of(row.english)));
            ({ data, error } = fresh.length
                ? await cloud.from('words').insert(fresh).select('id,english') : { data: [], error: null });
        }
        if (error) throw new MoveError('Kelimeler hesabınıza eklenemedi.', error);
        for (const row of data) cloud_words.set(key_of(row.english), String(row.id));
        result.added += data.length;
        result.existing += batch.length - data.length;

        // The answers each cloud copy lacks, oldest first: the cloud's trigger
        // rebuilds the review state from them, the later answer winning.
        const answers = [];
        const states = [];
        for (const word of slice) {
            const cloud_id = cloud_words.get(key_of(word.english));
            if (cloud_id === undefined) throw new MoveError(`“${word.english}” hesabınızda bulunamadı.`);
            const have = cloud_answers.get(cloud_id) || new Set();
            const logs = logs_by_word.get(String(word.id)) || [];
            for (const log of logs) {
                if (have.has(answer_key(log))) continue;
                answers.push({ ...log, word_id: Number(cloud_id), user_id: cloud_user_id });
            }
            // A review state without any logged answer goes over as it is,
            // unless the account has a state of its own.
            const state = state_by_word.get(String(word.id));
            if (state && logs.length === 0 && !cloud_states.has(cloud_id)) states.push({ ...state, word_id: Number(cloud_id), user_id: cloud_user_id });
        }
        answers.sort((a, b) => new Date(a.reviewed_at) - new Date(b.reviewed_at));
        for (const part of batches(answers)) {
            const { error: log_error } = await cloud.from('review_log').insert(part);
            if (log_error) throw new MoveError('Tekrar geçmişi hesabınıza eklenemedi.', log_error);
            for (const row of part) {
                const id = String(row.word_id);
                if (!cloud_answers.has(id)) cloud_answers.set(id, new Set());
                cloud_answers.get(id).add(answer_key(row));
            }
            result.answers += part.length;
        }
        for (const part of batches(states)) {
            const { error: state_error } = await cloud.from('word_reviews').upsert(part, { onConflict: 'word_id', ignoreDuplicates: true });
            if (state_error) throw new MoveError('Tekrar durumları hesabınıza eklenemedi.', state_error);
            for (const row of part) cloud_states.add(String(row.word_id));
        }
        done += batch.length;
        on_progress(done, words.length);
    }
    return result;
}
