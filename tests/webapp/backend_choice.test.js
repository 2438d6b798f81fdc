'use strict';
// The cloud chosen at run time: the real local server (port 5000) starts on
// this computer's dictionary, the settings view connects it to the backend
// stand-in's project, the local words move to the signed-in account (cut
// short twice, then completed, then run once more), and one click goes back.

const { after, before, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');
const {
    BUILD_DIR, LOCAL_SERVER, UI_TIMEOUT, fresh_data_home, get_session, launch_browser, local_env, password_token, shot, start_local_server,
    start_standin, wait_until,
} = require('./helpers');

const SAVE_WORD = path.join(BUILD_DIR, 'bin', 'tolvaro-test-save-word');
const AYSE = { email: 'ayse@example.com', password: 'parola123' };
// Over one batch of the move (100 rows), and more captured words than the
// cloud's daily capture limit of this run.
const LOCAL_WORDS = 130;
const CAPTURED = 45;
const CLOUD_CAPTURE_LIMIT = '10';
const T0 = Date.parse('2026-03-02T08:15:30.250Z');

let standin;
let data_home;
let server;
let browser;
let context;
let page;
let cloud_token;

async function call(base, headers, method, table, query = '', body, prefer) {
    const res = await fetch(`${base}/rest/v1/${table}${query}`, {
        method, headers: { ...headers, 'Content-Type': 'application/json', ...(prefer ? { Prefer: prefer } : {}) },
        body: body && JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${table}${query}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : [];
}

async function local_rest(method, table, query, body) {
    const session = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
    return call(LOCAL_SERVER, { apikey: 'test', Authorization: `Bearer ${session.access_token}` }, method, table, query, body,
        body ? 'return=representation' : undefined);
}

const cloud_rest = (method, table, query, body) => call(standin.url, { apikey: standin.anon_key, Authorization: `Bearer ${cloud_token}` },
    method, table, query, body, body ? 'return=representation' : undefined);

async function post_backend(choice) {
    const res = await fetch(`${LOCAL_SERVER}/api/backend`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(choice),
    });
    return { status: res.status, body: await res.json() };
}

async function read_backend() {
    return (await fetch(`${LOCAL_SERVER}/api/backend`)).json();
}

// Two answers of one card, as the review view would have logged them.
function answers_of(word_id) {
    const at = (minutes) => new Date(T0 + minutes * 60000).toISOString();
    return [
        { word_id, rating: 3, previous_state: 0, reviewed_at: at(0), due: at(10), stability: 2.3065, difficulty: 2.1181,
            elapsed_days: 0, scheduled_days: 0, learning_steps: 1, reps: 1, lapses: 0, state: 1 },
        { word_id, rating: 4, previous_state: 1, reviewed_at: at(12), due: at(12 + 8 * 1440), stability: 8.2956, difficulty: 1.0,
            elapsed_days: 0, scheduled_days: 8, learning_steps: 0, reps: 2, lapses: 0, state: 2 },
    ];
}

async function open_page() {
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'tr-TR' });
    page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    page.on('dialog', (dialog) => dialog.accept());
    await page.goto(`${LOCAL_SERVER}/`);
}

async function open_settings() {
    if (await page.isHidden('#settings-view')) await page.click('#settings-button');
    await page.locator('#settings-view').waitFor({ state: 'visible' });
}

async function connect(url, key) {
    await open_settings();
    await page.fill('#cloud-url', url);
    await page.fill('#cloud-key', key);
    await page.click('#cloud-connect');
}

// Starts the move and resolves with its final message.
async function run_move() {
    await page.click('#move-words');
    await wait_until('the move to end', async () => {
        const kind = await page.getAttribute('#move-message', 'data-kind');
        return (kind === 'ok' || kind === 'error') && !(await page.isDisabled('#move-words'));
    }, { timeout_ms: 120000 });
    return { kind: await page.getAttribute('#move-message', 'data-kind'), text: await page.textContent('#move-message') };
}

async function cloud_words() {
    return cloud_rest('GET', 'words', '?select=id,english,turkish,source&order=id');
}

before(async () => {
    standin = await start_standin(['--user', `${AYSE.email}:${AYSE.password}`, '--daily-capture-limit', CLOUD_CAPTURE_LIMIT]);
    cloud_token = await password_token(standin, AYSE);
    data_home = fresh_data_home();
    server = await start_local_server({ env: local_env(), data_home });
    browser = await launch_browser();

    // This computer's dictionary: words saved from the screen and by hand,
    // two of them reviewed.
    const rows = [];
    for (let i = 0; i < LOCAL_WORDS; i++) {
        rows.push({ english: i === 0 ? 'bicycle' : `word${String(i).padStart(3, '0')}`, turkish: `anlam ${i}`, example: `Example ${i}.`,
            level: 'B1', category: 'Seyahat', language: 'İngilizce', word_type: 'noun', notes: '', source: i < CAPTURED ? 'capture' : 'manual' });
    }
    const { user_id } = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
    const local = await local_rest('POST', 'words', '?select=id,english', rows.map((r) => ({ ...r, user_id })));
    assert.equal(local.length, LOCAL_WORDS);
    const by_word = new Map(local.map((w) => [w.english, w.id]));
    for (const english of ['word001', 'word002']) {
        for (const answer of answers_of(by_word.get(english))) await local_rest('POST', 'review_log', '', { ...answer, user_id });
    }
    // The account already has one of them, in other letters.
    await cloud_rest('POST', 'words', '', { english: 'Bicycle', turkish: 'bisiklet', source: 'manual' });
});

after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
    await standin?.stop();
    if (data_home) fs.rmSync(data_home, { recursive: true, force: true });
});

test('Bulut sözlüğü: a project without access is refused with the server\'s reason; the right one switches without a restart', async () => {
    await open_page();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#backend-badge'), 'Bu bilgisayarda');
    await open_settings();
    assert.equal(await page.isHidden('#move-box'), true, 'no move without a cloud account');
    assert.equal(await page.isHidden('#use-local'), true, 'already on this computer');

    // Checked by the client first, then by the server against the project.
    await connect('ftp://example.com', 'key');
    assert.equal(await page.textContent('#settings-message'), 'Geçerli bir proje adresi girin (https:// ile başlamalı).');
    const wrong = { mode: 'cloud', url: standin.url, anon_key: 'not-the-key' };
    await connect(wrong.url, wrong.anon_key);
    await wait_until('the refusal', async () => (await page.getAttribute('#settings-message', 'data-kind')) === 'error');
    const direct = await post_backend(wrong);
    assert.ok(direct.status >= 400 && direct.body.status === 'error', JSON.stringify(direct));
    assert.equal(await page.textContent('#settings-message'), `Bağlanılamadı: ${direct.body.message}`);
    assert.deepEqual(await read_backend(), { mode: 'local' }, 'the old choice is kept');
    await page.fill('#cloud-url', '');
    await page.fill('#cloud-key', '');
    await shot(page, 'settings-local');

    await connect(standin.url, standin.anon_key);
    await page.locator('#auth-view').waitFor({ state: 'visible' });
    assert.deepEqual(await read_backend(), { mode: 'cloud', url: standin.url, anon_key: standin.anon_key });
    assert.equal(await page.textContent('#backend-badge'), `Bulutta: ${new URL(standin.url).host}`);
    await page.fill('#auth-email', AYSE.email);
    await page.fill('#auth-password', AYSE.password);
    await page.click('#auth-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await wait_until('the cloud word', async () => (await page.locator('#dict-list .word-english').allTextContents()).join() === 'Bicycle');

    // The engine follows: the session it reads names the cloud, and its save lands there.
    const session = await wait_until('the pushed session', async () => {
        const s = await get_session();
        return s.user_id === standin.users[0].id ? s : null;
    });
    assert.equal(session.backend, 'cloud');
    assert.equal(session.backend_url, standin.url);
    const { stdout } = await promisify(execFile)(SAVE_WORD, ['harbour', 'liman', 'Boats sleep in the harbour.', 'B1', 'Seyahat', 'İngilizce', 'noun'],
        { env: { ...process.env, SUPABASE_URL: undefined, SUPABASE_ANON_KEY: undefined } });
    assert.equal(stdout.trim(), 'saved');
    assert.deepEqual((await cloud_words()).map((w) => w.english), ['Bicycle', 'harbour']);
});

test('the local words move to the account: cut short twice, completed, and a further run adds nothing', async () => {
    await open_settings();
    await page.locator('#move-box').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#use-local'), true);
    await shot(page, 'settings-cloud');

    // First cut: the account refuses the first answers, after the first batch of words went in.
    const fail_once = (pattern) => {
        let failed = false;
        const handler = (route) => {
            if (route.request().method() !== 'POST' || failed) return route.continue();
            failed = true;
            return route.fulfill({ status: 503, contentType: 'application/json', body: '{"code":"","details":"","hint":"","message":"Service Unavailable"}' });
        };
        return { pattern, handler };
    };
    let cut = fail_once(`${standin.url}/rest/v1/review_log*`);
    await page.route(cut.pattern, cut.handler);
    let result = await run_move();
    await page.unroute(cut.pattern, cut.handler);
    assert.equal(result.kind, 'error');
    assert.match(result.text, /^Taşıma yarıda kaldı \(0 \/ 130\)\. Tekrar geçmişi hesabınıza eklenemedi\..*kaldığı yerden sürer\.$/);
    assert.equal((await cloud_words()).length, 2 + 99, 'the first batch of words went in');
    assert.deepEqual(await cloud_rest('GET', 'review_log', '?select=id'), []);

    // Second cut: the second batch of words is refused; the first batch's answers now go in.
    cut = fail_once(`${standin.url}/rest/v1/words*`);
    await page.route(cut.pattern, cut.handler);
    result = await run_move();
    await page.unroute(cut.pattern, cut.handler);
    assert.match(result.text, /^Taşıma yarıda kaldı \(100 \/ 130\)\. Kelimeler hesabınıza eklenemedi\./);
    assert.equal((await cloud_rest('GET', 'review_log', '?select=id')).length, 4);

    result = await run_move();
    assert.equal(result.kind, 'ok');
    assert.equal(result.text, 'Taşıma tamamlandı: 30 kelime eklendi, 100 kelime hesabınızda zaten vardı, 0 tekrar cevabı aktarıldı. '
        + 'Bu bilgisayardaki kelimeler yerinde duruyor.');
    assert.equal(await page.getAttribute('#move-progress', 'max'), String(LOCAL_WORDS));
    assert.equal(await page.evaluate(() => document.getElementById('move-progress').value), LOCAL_WORDS);
    await shot(page, 'settings-moved');

    const words = await cloud_words();
    assert.equal(words.length, 2 + LOCAL_WORDS - 1);
    assert.equal(new Set(words.map((w) => w.english.toLowerCase())).size, words.length, 'no word twice');
    const bicycle = words.find((w) => w.english.toLowerCase() === 'bicycle');
    assert.deepEqual([bicycle.english, bicycle.turkish], ['Bicycle', 'bisiklet'], 'the account\'s own copy stays');
    const sources = {};
    for (const w of words) sources[w.source] = (sources[w.source] || 0) + 1;
    assert.deepEqual(sources, { manual: 1 + LOCAL_WORDS - CAPTURED, capture: 1, local_capture: CAPTURED - 1 });
    const moved = words.find((w) => w.english === 'word064');
    assert.equal(moved.turkish, 'anlam 64');

    // The answers and the state they give, as on this computer.
    for (const english of ['word001', 'word002']) {
        const id = words.find((w) => w.english === english).id;
        const log = await cloud_rest('GET', 'review_log', `?select=rating,reviewed_at&word_id=eq.${id}&order=reviewed_at`);
        assert.deepEqual(log.map((r) => [r.rating, new Date(r.reviewed_at).getTime()]),
            answers_of(0).map((a) => [a.rating, Date.parse(a.reviewed_at)]), english);
        const [state] = await cloud_rest('GET', 'word_reviews', `?select=reps,state,scheduled_days,due&word_id=eq.${id}`);
        assert.deepEqual([state.reps, state.state, state.scheduled_days, new Date(state.due).getTime()],
            [2, 2, 8, Date.parse(answers_of(0)[1].due)], english);
    }

    const again = await run_move();
    assert.equal(again.text, `Taşıma tamamlandı: 0 kelime eklendi, ${LOCAL_WORDS} kelime hesabınızda zaten vardı, 0 tekrar cevabı aktarıldı. `
        + 'Bu bilgisayardaki kelimeler yerinde duruyor.');
    assert.equal((await cloud_words()).length, words.length);
    assert.equal((await cloud_rest('GET', 'review_log', '?select=id')).length, 4);
    assert.equal((await local_rest('GET', 'words', '?select=id')).length, LOCAL_WORDS, 'the local words stay');

    await page.click('#settings-close');
    await wait_until('the moved words in the list', async () => (await page.textContent('#dict-count')) === `${words.length} / ${words.length} kelime`);
});

test('one click goes back to the dictionary on this computer', async () => {
    await open_settings();
    await page.click('#use-local');
    await wait_until('the local badge', async () => (await page.textContent('#backend-badge')) === 'Bu bilgisayarda');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    assert.equal(await page.isHidden('#auth-view'), true);
    await wait_until('the local words', async () => (await page.textContent('#dict-count')) === `${LOCAL_WORDS} / ${LOCAL_WORDS} kelime`);
    assert.deepEqual(await read_backend(), { mode: 'local' });
    assert.equal((await get_session()).backend, 'local');
});
