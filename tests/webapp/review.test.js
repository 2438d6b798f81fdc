'use strict';
// The review view and the dictionary export end to end: headless Chromium on
// the pages of the real local server (port 5000), signed in to the backend
// stand-in. The expected schedules come from the same FSRS package the page
// uses; the CSV is read back with the same CSV library.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const Papa = require('papaparse');
const {
    BUILD_DIR, LOCAL_SERVER, UI_TIMEOUT, cloud_env, get_session, launch_browser, password_token, shot, start_local_server, start_standin,
    wait_until,
} = require('./helpers');

const SAVE_WORD = path.join(BUILD_DIR, 'bin', 'tolvaro-test-save-word');
const TIME_ZONE = 'Europe/Istanbul';
const AYSE = { email: 'ayse@example.com', password: 'parola123' };
const DAY_MS = 86400000;

let fsrs_lib;
let scheduler;
let standin;
let server;
let browser;
let token;
let user_id;

async function rest(method, table, query = '', { body, prefer } = {}) {
    const headers = { apikey: standin.anon_key, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
    if (prefer) headers.Prefer = prefer;
    const res = await fetch(`${standin.url}/rest/v1/${table}${query}`, { method, headers, body: body && JSON.stringify(body) });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${table}${query}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : [];
}

async function add_word(fields) {
    const [row] = await rest('POST', 'words', '?select=id,english,created_at', {
        body: { language: 'İngilizce', source: 'manual', ...fields }, prefer: 'return=representation',
    });
    return row;
}

function log_row(word_id, previous, card, rating, at) {
    return {
        word_id, rating, previous_state: previous ? previous.state : 0, reviewed_at: at.toISOString(), due: card.due.toISOString(),
        stability: card.stability, difficulty: card.difficulty, elapsed_days: card.elapsed_days, scheduled_days: card.scheduled_days,
        learning_steps: card.learning_steps, reps: card.reps, lapses: card.lapses, state: card.state,
    };
}

// Answers "Good" twice, from `start` on, as earlier review sessions would
// have; returns the card as the backend now holds it.
async function seed_history(word_id, start) {
    let card = null;
    let at = start;
    for (let i = 0; i < 2; i++) {
        const next = scheduler.next(card || fsrs_lib.createEmptyCard(at), at, fsrs_lib.Rating.Good).card;
        await rest('POST', 'review_log', '', { body: log_row(word_id, card, next, fsrs_lib.Rating.Good, at), prefer: 'return=minimal' });
        card = next;
        at = next.due;
    }
    assert.ok(card.due < new Date(), 'the seeded card is due');
    return card;
}

const logs_of = (word_id) => rest('GET', 'review_log', `?select=rating,reviewed_at,previous_state&word_id=eq.${word_id}&order=id`);
const state_of = async (word_id) => (await rest('GET', 'word_reviews', `?word_id=eq.${word_id}`))[0];

// The state the page must have stored for `rating` given at `at` to `card`.
function assert_stored(stored, card, rating, at, what) {
    const expected = scheduler.next(card || fsrs_lib.createEmptyCard(at), at, rating).card;
    assert.equal(new Date(stored.due).toISOString(), expected.due.toISOString(), `${what}: due`);
    assert.equal(new Date(stored.last_review).toISOString(), at.toISOString(), `${what}: last review`);
    for (const key of ['stability', 'difficulty', 'scheduled_days', 'learning_steps', 'reps', 'lapses', 'state']) {
        assert.equal(stored[key], expected[key], `${what}: ${key}`);
    }
}

// How the answer buttons word an interval (the test's own reading of it).
function interval_label(from, to) {
    const minutes = (to - from) / 60000;
    if (minutes < 60) return `${Math.max(1, Math.round(minutes))} dk`;
    if (minutes < 1440) return `${Math.round(minutes / 60)} sa`;
    const days = minutes / 1440;
    if (days < 30) return `${Math.round(days)} gün`;
    const fmt = (n) => new Intl.NumberFormat('tr-TR', { maximumFractionDigits: 1 }).format(n);
    return days < 365 ? `${fmt(days / 30)} ay` : `${fmt(days / 365)} yıl`;
}

async function new_context() {
    return browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'tr-TR', timezoneId: TIME_ZONE });
}

async function open_page(context) {
    const page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    await page.goto(`${LOCAL_SERVER}/`);
    return page;
}

async function sign_in(page) {
    await page.fill('#auth-email', AYSE.email);
    await page.fill('#auth-password', AYSE.password);
    await page.click('#auth-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
}

async function open_review(page) {
    await page.click('#tab-review');
    await wait_until('the review view', async () => !(await page.isHidden('#review-card')) || !(await page.isHidden('#review-done')));
}


const shown_word = (page) => page.textContent('#review-word');
const counts = async (page) => [await page.textContent('#review-due'), await page.textContent('#review-new')].map(Number);

// Space, then the key of the answer; resolves once the next card or the end shows.
async function answer_with_keys(page, key) {
    const word = await shown_word(page);
    await page.keyboard.press('Space');
    await page.locator('#review-answers').waitFor({ state: 'visible' });
    await page.keyboard.press(key);
    await wait_until(`the card after "${word}"`, async () => (await page.isVisible('#review-done'))
        || ((await shown_word(page)) !== word && !(await page.isVisible('#review-answers'))));
}

async function set_new_limit(page, value) {
    await page.fill('#review-new-limit', String(value));
    await page.press('#review-new-limit', 'Enter');
    await wait_until('the saved setting', async () => (await page.textContent('#review-message')) === 'Günlük yeni kelime sayısı kaydedildi.');
}

before(async () => {
    fsrs_lib = await import('ts-fsrs');
    scheduler = fsrs_lib.fsrs();
    standin = await start_standin(['--user', `${AYSE.email}:${AYSE.password}`]);
    user_id = standin.users[0].id;
    token = await password_token(standin, AYSE);
    server = await start_local_server({ env: cloud_env(standin) });
    browser = await launch_browser();
});

after(async () => {
    await browser?.close();
    await server?.stop();
    await standin?.stop();
});

describe('review', () => {
    let context;
    let page;
    const due = {}; // english -> { id, card }
    const fresh = {}; // english -> id

    before(async () => {
        const now = Date.now();
        const seeds = [
            ['harbor', 'liman', 'The ship stayed in the Harbor all night.', 'B1', 'Seyahat', 'noun', 30],
            ['whisper', 'fısıldamak', 'She whispered his name.', 'B2', 'Duygular', 'verb', 20],
            ['ladder', 'merdiven', '', 'A2', '', '', 10],
        ];
        for (const [english, turkish, example, level, category, word_type, days_ago] of seeds) {
            const { id } = await add_word({ english, turkish, example, level, category, word_type });
            due[english] = { id, card: await seed_history(id, new Date(now - days_ago * DAY_MS)) };
        }
        for (const english of ['candle', 'meadow', 'pebble']) fresh[english] = (await add_word({ english, turkish: `${english} (tr)` })).id;
        context = await new_context();
        page = await open_page(context);
        await sign_in(page);
    });

    after(async () => context?.close());

    test('three due cards answered with the keyboard store what FSRS computes for those answers', async () => {
        await open_review(page);
        assert.deepEqual(await counts(page), [3, 3]);
        // The card that has waited longest comes first, its example with the word marked.
        assert.equal(await shown_word(page), 'harbor');
        assert.equal(await page.textContent('#review-example'), 'The ship stayed in the Harbor all night.');
        assert.deepEqual(await page.locator('#review-example mark').allTextContents(), ['Harbor']);
        assert.equal(await page.isHidden('#review-back'), true);
        assert.equal(await page.isHidden('#review-answers'), true);
        await shot(page, 'review-1-question');

        await page.keyboard.press('Space');
        await page.locator('#review-back').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#review-translation'), 'liman');
        assert.deepEqual(await page.locator('#review-meta span').allTextContents(), ['B1', 'Seyahat', 'İsim']);
        const now = new Date();
        const preview = scheduler.repeat(due.harbor.card, now);
        const labels = await page.locator('#review-answers .answer').evaluateAll((buttons) => buttons.map((b) => [
            b.querySelector('.answer-label').textContent, b.querySelector('.answer-interval').textContent, b.querySelector('kbd').textContent]));
        assert.deepEqual(labels, [['Tekrar', 1, '1'], ['Zor', 2, '2'], ['İyi', 3, '3'], ['Kolay', 4, '4']]
            .map(([label, rating, key]) => [label, interval_label(now, preview[rating].card.due), key]));
        await shot(page, 'review-2-answer');

        await page.keyboard.press('3');
        await wait_until('the second card', async () => (await shown_word(page)) === 'whisper');
        assert.deepEqual(await page.locator('#review-example mark').allTextContents(), ['whispered']);
        await answer_with_keys(page, '1');
        assert.equal(await shown_word(page), 'ladder');
        assert.equal(await page.isHidden('#review-example'), true, 'no example, no empty line');
        await answer_with_keys(page, '4');
        // The due cards are done; the new words follow, oldest first.
        assert.equal(await shown_word(page), 'candle');
        assert.equal(await page.textContent('#review-kind'), 'Yeni');

        for (const [english, rating] of [['harbor', 3], ['whisper', 1], ['ladder', 4]]) {
            const logs = await logs_of(due[english].id);
            assert.equal(logs.length, 3, `${english}: two earlier answers and this one`);
            const last = logs[2];
            assert.equal(last.rating, rating, english);
            assert.equal(last.previous_state, fsrs_lib.State.Review, english);
            assert_stored(await state_of(due[english].id), due[english].card, rating, new Date(last.reviewed_at), english);
        }
        // "Tekrar" brings whisper back in ten minutes: still due today.
        assert.deepEqual(await counts(page), [1, 3]);
    });

    test('the daily new-card limit holds, also after a reload, and is kept for the user', async () => {
        await set_new_limit(page, 2);
        assert.deepEqual(await counts(page), [1, 2]);
        await answer_with_keys(page, '3');
        assert.equal(await shown_word(page), 'meadow');
        await answer_with_keys(page, '3');
        await page.locator('#review-done').waitFor({ state: 'visible' });
        assert.deepEqual(await counts(page), [3, 0]);
        assert.match(await page.textContent('#review-done-text'), /^Şimdilik bu kadar\. Sıradaki kart \d\d:\d\d sularında hazır olacak\.$/);
        assert.deepEqual(await logs_of(fresh.pebble), [], 'the third new word was not shown');
        for (const english of ['candle', 'meadow']) {
            const [first] = await logs_of(fresh[english]);
            assert_stored(await state_of(fresh[english]), null, 3, new Date(first.reviewed_at), english);
        }
        assert.deepEqual(await rest('GET', 'review_settings', '?select=new_cards_per_day'), [{ new_cards_per_day: 2 }]);

        await page.reload();
        await page.locator('#app-view').waitFor({ state: 'visible' });
        await open_review(page);
        assert.equal(await page.inputValue('#review-new-limit'), '2');
        assert.equal(await page.isVisible('#review-done'), true);
        assert.deepEqual(await counts(page), [3, 0]);
        await shot(page, 'review-3-done');
    });

    test('a failed write keeps the card on screen and stores nothing, a second try stores one answer', async () => {
        await set_new_limit(page, 3);
        await wait_until('the third new word', async () => (await page.isVisible('#review-card')) && (await shown_word(page)) === 'pebble');
        const failures = [
            ['no connection', (route) => route.abort('connectionrefused'), /Sunucuya ulaşılamadı/],
            ['a server error', (route) => route.fulfill({ status: 503, contentType: 'application/json',
                body: JSON.stringify({ code: '57P03', details: null, hint: null, message: 'the database system is starting up' }) }), /Sunucu hatası/],
        ];
        for (const [what, handler, reason] of failures) {
            let failed = false;
            const fail = (route) => {
                if (route.request().method() !== 'POST') return route.continue();
                failed = true;
                return handler(route);
            };
            await page.route('**/rest/v1/review_log*', fail);
            if (await page.isHidden('#review-answers')) await page.keyboard.press('Space');
            await page.keyboard.press('3');
            // The message is cleared before the write, so an error one after it is this write's.
            await wait_until(`the failure message (${what})`, async () => failed
                && (await page.getAttribute('#review-message', 'data-kind')) === 'error');
            const message = await page.textContent('#review-message');
            assert.match(message, /^Cevabınız kaydedilemedi\./, what);
            assert.match(message, reason, what);
            assert.match(message, /Kart yerinde duruyor/, what);
            assert.equal(await shown_word(page), 'pebble', what);
            assert.equal(await page.isVisible('#review-answers'), true, `${what}: the answers stay`);
            assert.equal(await page.isDisabled('#review-answers .answer-3'), false, what);
            assert.deepEqual(await logs_of(fresh.pebble), [], what);
            if (what === 'no connection') await shot(page, 'review-4-write-failed');
            await page.unroute('**/rest/v1/review_log*', fail);
        }
        await page.keyboard.press('3');
        await page.locator('#review-done').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#review-message'), '');
        const logs = await logs_of(fresh.pebble);
        assert.equal(logs.length, 1);
        assert_stored(await state_of(fresh.pebble), null, 3, new Date(logs[0].reviewed_at), 'pebble');
    });

    test('two tabs answering the same card: the later answer wins and both are logged', async () => {
        const { id } = await add_word({ english: 'compass', turkish: 'pusula', level: 'B1' });
        const card = await seed_history(id, new Date(Date.now() - 15 * DAY_MS));
        const second = await open_page(context); // same browser profile: already signed in
        try {
            await second.locator('#app-view').waitFor({ state: 'visible' });
            for (const p of [second, page]) {
                await open_review(p);
                await wait_until('the shared card', async () => (await p.isVisible('#review-card')) && (await shown_word(p)) === 'compass');
            }

            await answer_with_keys(page, '4');
            await second.keyboard.press('Space');
            await second.locator('#review-answers').waitFor({ state: 'visible' });
            await second.keyboard.press('1');
            await second.locator('#review-done').waitFor({ state: 'visible' });
        } finally {
            await second.close();
        }
        const logs = await logs_of(id);
        assert.deepEqual(logs.slice(2).map((l) => l.rating), [4, 1], 'both answers are logged');
        // Each tab scheduled from the state it had loaded; the later answer's state is kept whole.
        assert_stored(await state_of(id), card, 1, new Date(logs[3].reviewed_at), 'compass');
    });

    test("a word saved by the engine's dictionary client appears as a new card", async () => {
        await wait_until('the pushed session', async () => (await get_session()).user_id === user_id);
        await set_new_limit(page, 4);
        const { stdout } = await promisify(execFile)(SAVE_WORD,
            ['lighthouse', 'deniz feneri', 'The old lighthouse still shines.', 'B2', 'Seyahat', 'İngilizce', 'noun'],
            { env: { ...process.env, SUPABASE_URL: standin.url, SUPABASE_ANON_KEY: standin.anon_key } });
        assert.equal(stdout.trim(), 'saved');
        // Coming back to the view shows what the backend holds now.
        await page.click('#tab-dictionary');
        await open_review(page);
        await wait_until('a card', () => page.isVisible('#review-card'));
        // A learning card that fell due meanwhile comes first; it goes out of the way.
        for (let i = 0; i < 5 && (await shown_word(page)) !== 'lighthouse'; i++) await answer_with_keys(page, '4');
        assert.equal(await shown_word(page), 'lighthouse');
        assert.equal(await page.textContent('#review-kind'), 'Yeni');
        assert.deepEqual(await page.locator('#review-example mark').allTextContents(), ['lighthouse']);
        await page.keyboard.press('Space');
        assert.equal(await page.textContent('#review-translation'), 'deniz feneri');
        assert.deepEqual(await page.locator('#review-meta span').allTextContents(), ['B2', 'Seyahat', 'İsim']);
        const [row] = await rest('GET', 'words', '?select=source,notes&english=eq.lighthouse');
        assert.deepEqual(row, { source: 'capture', notes: 'captured from screen' });
    });
});

describe('export', () => {
    let context;
    let page;

    before(async () => {
        const tricky = [
            { english: 'naïve', turkish: 'saf, toy', example: 'He said "don\'t be naïve",\r\nthen left.', level: 'B2', category: 'Duygular', word_type: 'adjective' },
            { english: 'çiğdem', turkish: 'Çiğdem çiçeği — ĞÜŞİÖÇ ğüşıöç', example: '- Where?\n- "Here", in the garden.', level: 'C1', category: 'Doğa', word_type: 'noun' },
            { english: 'comma, quote "and" tab\t', turkish: '', example: '', level: 'A1', category: '', word_type: '' },
        ];
        for (const fields of tricky) await add_word(fields);
        context = await new_context();
        page = await open_page(context);
        await sign_in(page);
        await page.locator('#dict-list .word').first().waitFor();
    });

    after(async () => context?.close());

    const TYPE_TR = { '': '', noun: 'İsim', verb: 'Fiil', adjective: 'Sıfat' };
    const local_day = (iso) => new Intl.DateTimeFormat('en-CA', { timeZone: TIME_ZONE, year: 'numeric', month: '2-digit', day: '2-digit' }).format(new Date(iso));

    test('the downloaded CSV parses back to the rows the list shows', async () => {
        const all = await rest('GET', 'words', '?select=english,turkish,level,category,language,word_type,example,created_at&order=created_at.desc');
        const cases = [
            // [what, search text, the words shown]
            ['every word', '', all],
            ['a search', 'ç', all.filter((w) => [w.english, w.turkish, w.example].some((v) => v.toLocaleLowerCase('tr').includes('ç')))],
        ];
        for (const [what, search, words] of cases) {
            await page.fill('#dict-search', search);
            assert.equal(await page.locator('#dict-list .word').count(), words.length, what);
            if (!search) await shot(page, 'dictionary-export');
            await page.click('#dict-export');
            const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dict-export-csv')]);
            assert.match(download.suggestedFilename(), /^tolvaro-sozluk-\d{4}-\d{2}-\d{2}\.csv$/, what);
            const bytes = fs.readFileSync(await download.path());
            assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], `${what}: UTF-8 with a byte-order mark`);
            const text = bytes.toString('utf8').slice(1);
            const parsed = Papa.parse(text, { delimiter: ',', newline: '\r\n' });
            assert.deepEqual(parsed.errors, [], what);
            assert.deepEqual(parsed.data, [
                ['Kelime', 'Çeviri', 'Seviye', 'Kategori', 'Dil', 'Tür', 'Örnek', 'Kayıt Tarihi'],
                ...words.map((w) => [w.english, w.turkish, w.level, w.category, w.language, TYPE_TR[w.word_type], w.example, local_day(w.created_at)]),
            ], what);
            // RFC 4180: records end in CRLF; a bare line break occurs only inside a quoted field.
            assert.equal(text.split('"').filter((_, i) => i % 2 === 0).join('').replace(/\r\n/g, '').includes('\n'), false, what);
        }
        await page.fill('#dict-search', 'no such word');
        await page.click('#dict-export');
        await page.click('#dict-export-csv');
        assert.equal(await page.textContent('#dict-message'), 'Dışa aktarılacak kelime yok.');
    });
});
