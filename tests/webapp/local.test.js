'use strict';
// The dictionary on this computer end to end: the real local server (port
// 5000) with a fresh user-data folder and no cloud project, headless Chromium
// on its pages, and the engine's dictionary client saving a word the way a
// card's button does. Nothing signs in.

const { after, before, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { promisify } = require('node:util');
const Papa = require('papaparse');
const {
    BUILD_DIR, LOCAL_SERVER, UI_TIMEOUT, fresh_data_home, get_session, launch_browser, local_env, shot, start_local_server, wait_until,
} = require('./helpers');

const SAVE_WORD = path.join(BUILD_DIR, 'bin', 'tolvaro-test-save-word');

let data_home;
let server;
let browser;
let context;
let page;

const words_in_list = (page) => page.locator('#dict-list .word-english').allTextContents();

// The local dictionary's REST interface, as the default local user.
async function local_rest(table, query) {
    const session = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
    const res = await fetch(`${LOCAL_SERVER}/rest/v1/${table}${query}`, {
        headers: { apikey: 'test', Authorization: `Bearer ${session.access_token}` },
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`GET ${table}${query}: ${res.status} ${text}`);
    return JSON.parse(text);
}

async function open_page() {
    context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'tr-TR' });
    page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    await page.goto(`${LOCAL_SERVER}/`);
}

async function add_by_hand(english, turkish) {
    await page.fill('#add-english', english);
    await page.fill('#add-turkish', turkish);
    await page.click('#add-form button[type=submit]');
    await wait_until(`"${english}" in the list`, async () => (await words_in_list(page)).includes(english));
}

async function exported_words() {
    await page.click('#dict-export');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dict-export-csv')]);
    const parsed = Papa.parse(fs.readFileSync(await download.path(), 'utf8').slice(1), { delimiter: ',', newline: '\r\n' });
    assert.deepEqual(parsed.errors, []);
    return parsed.data.slice(1).map((row) => [row[0], row[1]]);
}

async function open_review() {
    await page.click('#tab-review');
    await wait_until('the review view', async () => !(await page.isHidden('#review-card')) || !(await page.isHidden('#review-done')));
}

before(async () => {
    data_home = fresh_data_home();
    server = await start_local_server({ env: local_env(), data_home });
    browser = await launch_browser();
});

after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
    fs.rmSync(data_home, { recursive: true, force: true });
});

test('with no cloud project the app opens on Sözlüğüm, kept on this computer, without a form', async () => {
    await open_page();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.locator('#dict-message').filter({ hasText: 'henüz kelime yok' }).waitFor();
    assert.equal(await page.textContent('#backend-badge'), 'Bu bilgisayarda');
    assert.equal(await page.getAttribute('#tab-dictionary', 'aria-selected'), 'true');
    for (const hidden of ['#auth-view', '#auth-form', '#sign-out', '#user-email', '#store-message']) {
        assert.equal(await page.isHidden(hidden), true, `${hidden} is hidden`);
    }
    await wait_until('the server indicator', async () => (await page.getAttribute('#server-status', 'data-state')) === 'ok');
    await shot(page, 'local-start');
    const session = await get_session();
    assert.equal(session.backend, 'local');
    assert.ok(session.access_token && session.user_id, 'the engine gets the local session with nothing pushed');
});

test('a word added by hand and one saved by the engine show in the list, in Tekrar and in the export', async () => {
    await add_by_hand('Bicycle', 'bisiklet');
    assert.equal(await page.textContent('#add-message'), 'Kelime sözlüğe eklendi.');

    // The engine's client reads the session from the local server and saves there.
    const { stdout } = await promisify(execFile)(SAVE_WORD,
        ['lighthouse', 'deniz feneri', 'The old lighthouse still shines.', 'B2', 'Seyahat', 'İngilizce', 'noun']);
    assert.equal(stdout.trim(), 'saved');
    await page.reload();
    await wait_until('both words', async () => (await words_in_list(page)).sort().join() === 'Bicycle,lighthouse');
    const [saved] = await local_rest('words', '?select=english,turkish,level,category,source&english=eq.lighthouse');
    assert.deepEqual(saved, { english: 'lighthouse', turkish: 'deniz feneri', level: 'B2', category: 'Seyahat', source: 'capture' });

    // The levels view adds a listed word here too.
    await page.click('#tab-levels');
    const unsaved = page.locator('#levels-list .word:has(button:not([disabled]))').first();
    await unsaved.waitFor();
    const listed_word = await unsaved.locator('.word-english').textContent();
    const listed = page.locator(`#levels-list .word[data-word="${await unsaved.getAttribute('data-word')}"]`);
    await listed.locator('button').click();
    await wait_until('the added mark', async () => (await listed.locator('button').textContent()) === 'Sözlükte ✓');

    await open_review();
    assert.equal(await page.textContent('#review-new'), '3');
    const first = await page.textContent('#review-word');
    assert.ok(['Bicycle', 'lighthouse', listed_word].includes(first));
    await page.keyboard.press('Space');
    await page.locator('#review-answers').waitFor({ state: 'visible' });
    await page.keyboard.press('3');
    await wait_until('the next card', async () => (await page.textContent('#review-word')) !== first);
    const log = await local_rest('review_log', '?select=rating,previous_state');
    assert.deepEqual(log, [{ rating: 3, previous_state: 0 }]);
    assert.equal((await local_rest('word_reviews', '?select=reps')).length, 1, 'the answer set the card\'s state');
    await page.fill('#review-new-limit', '7');
    await page.press('#review-new-limit', 'Enter');
    await wait_until('the saved setting', async () => (await page.textContent('#review-message')) === 'Günlük yeni kelime sayısı kaydedildi.');

    await page.click('#tab-dictionary');
    assert.deepEqual((await exported_words()).map(([english]) => english).sort(), ['Bicycle', 'lighthouse', listed_word].sort());
    await shot(page, 'local-dictionary');
});

test('after a restart of the server the words, the answer and the setting are still there', async () => {
    await server.stop();
    server = await start_local_server({ env: local_env(), data_home });
    // The open page's token died with the server: its next write fetches a new one.
    await page.click('#tab-dictionary');
    await add_by_hand('window', 'pencere');
    assert.equal(await page.textContent('#add-message'), 'Kelime sözlüğe eklendi.');

    await page.reload();
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await wait_until('the four words', async () => (await words_in_list(page)).length === 4);
    assert.ok((await words_in_list(page)).includes('lighthouse'));
    await open_review();
    assert.equal(await page.inputValue('#review-new-limit'), '7');
    assert.equal((await local_rest('review_log', '?select=rating')).length, 1);
    await page.click('#tab-dictionary');
    assert.equal((await exported_words()).length, 4);
});

test('the engine pill follows the engine lock: kapalı, çalışıyor once a launched engine holds it, kapalı after', async () => {
    await context?.close();
    await open_page();
    const pill = () => page.textContent('#engine-status');
    await wait_until('the pill says kapalı', async () => (await pill()) === 'Ekran okuyucu: kapalı');
    // The launch answered as when the server has just started an engine, which
    // takes its lock a moment later: the page watches the lock until it is held.
    await page.route('**/api/launch-capture', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify({ status: 'success', message: 'Ekran okuyucu başarıyla başlatıldı!' }),
    }));
    const pokes = [];
    const engine = net.createServer((sock) => sock.on('data', (d) => pokes.push(String(d))));
    try {
        await page.click('#launch-button');
        await page.locator('#launch-message[data-kind="ok"]').waitFor();
        assert.equal(await page.textContent('#launch-message'), 'Ekran okuyucu başarıyla başlatıldı!');
        assert.equal(await pill(), 'Ekran okuyucu: başlatılıyor…');
        await new Promise((resolve) => setTimeout(resolve, 1500));
        await new Promise((resolve, reject) => engine.once('error', reject).listen(51477, '127.0.0.1', resolve));
        await wait_until('the pill says çalışıyor', async () => (await pill()) === 'Ekran okuyucu: çalışıyor');
        assert.equal(await page.getAttribute('#engine-status', 'data-state'), 'ok');
        await shot(page, 'local-engine-running');
    } finally {
        await new Promise((resolve) => engine.close(resolve));
    }
    assert.deepEqual(pokes, [], 'reading the status never pokes the engine');
    // Closed: the periodic look sees it.
    await wait_until('the pill says kapalı again', async () => (await pill()) === 'Ekran okuyucu: kapalı', { timeout_ms: 30000, interval_ms: 250 });
});

test('a damaged dictionary file is kept as it is, and the page says which file it is', async () => {
    await context.close();
    context = null;
    await server.stop();
    const damaged_home = fresh_data_home();
    const file = path.join(damaged_home, 'Tolvaro', 'dictionary.sqlite3');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const garbage = Buffer.from('this is not a database, but it is the user\'s file\n'.repeat(200));
    fs.writeFileSync(file, garbage);
    try {
        server = await start_local_server({ env: local_env(), data_home: damaged_home });
        await open_page();
        await page.locator('#store-message').waitFor({ state: 'visible' });
        const text = await page.textContent('#store-message');
        assert.ok(text.includes(file), `the message names the file: ${text}`);
        assert.match(text, /[çğıöşüİ]/, 'the message is Turkish');
        assert.equal(await page.isHidden('#auth-view'), true, 'still no form');
        await page.fill('#add-english', 'kitap');
        await page.click('#add-form button[type=submit]');
        await wait_until('the refused write', async () => (await page.getAttribute('#add-message', 'data-kind')) === 'error');
        await shot(page, 'local-damaged-file');
        await server.stop();
        server = null;
        assert.deepEqual(fs.readFileSync(file), garbage, 'the file is unchanged');
    } finally {
        fs.rmSync(damaged_home, { recursive: true, force: true });
    }
});
