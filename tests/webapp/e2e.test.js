'use strict';
// The web app end to end: headless Chromium on the pages served by the real
// local server (port 5000), signed in to the backend stand-in.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const {
    BUILD_DIR, LOCAL_SERVER, UI_TIMEOUT, cloud_env, get_session, launch_browser, password_token, shot, start_local_server, start_standin,
    start_static_server, wait_until,
} = require('./helpers');

const AYSE = { email: 'ayse@example.com', password: 'parola123' };
const BORA = { email: 'bora@example.com', password: 'sifre4567' };

let standin;
let server;
let browser;
const ids = {};

// The build's settings as a deployment that ships its own project would have
// them: used by a page that the local server cannot tell where the dictionary is.
function config_script() {
    return `export const SUPABASE_URL = ${JSON.stringify(standin.url)};\nexport const SUPABASE_ANON_KEY = ${JSON.stringify(standin.anon_key)};\n`;
}

// A page of the app at `origin`. The local server names the stand-in as the
// cloud project (the deployment's default from its environment).
async function open_app(origin = LOCAL_SERVER) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'tr-TR' });
    const page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    await page.goto(`${origin}/`);
    return { page, context };
}

async function sign_in(page, user) {
    await page.fill('#auth-email', user.email);
    await page.fill('#auth-password', user.password);
    await page.click('#auth-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
}

async function rest(method, query, { token, body, prefer } = {}) {
    const headers = { apikey: standin.anon_key, Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
    if (prefer) headers.Prefer = prefer;
    const res = await fetch(`${standin.url}/rest/v1/words${query}`, { method, headers, body: body && JSON.stringify(body) });
    const text = await res.text();
    return text ? JSON.parse(text) : [];
}

const backend_token = (user) => password_token(standin, user);


const words_in_list = (page) => page.locator('#dict-list .word-english').allTextContents();

before(async () => {
    // Short-lived tokens, so that the page refreshes its session during the run.
    standin = await start_standin(['--user', `${AYSE.email}:${AYSE.password}`, '--user', `${BORA.email}:${BORA.password}`,
        '--jwt-expiry', '100']);
    for (const u of standin.users) ids[u.email] = u.id;
    server = await start_local_server({ env: cloud_env(standin) });
    browser = await launch_browser();
});

after(async () => {
    await browser?.close();
    await server?.stop();
    await standin?.stop();
});

test('sign-up creates an account and signs it in', async () => {
    const { page, context } = await open_app();
    try {
        await page.click('#auth-toggle');
        assert.equal(await page.textContent('#auth-submit'), 'Kayıt Ol');
        await page.fill('#auth-email', 'cem@example.com');
        await page.fill('#auth-password', '123');
        await page.click('#auth-submit');
        await page.locator('#auth-error').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#auth-error'), 'Şifre en az 6 karakter olmalı.');
        await sign_in(page, { email: 'cem@example.com', password: 'yeni-sifre-1' });
        assert.equal(await page.textContent('#user-email'), 'cem@example.com');
        await page.click('#sign-out');
        await page.locator('#auth-view').waitFor({ state: 'visible' });
    } finally {
        await context.close();
    }
});

describe('signed in as one user', () => {
    let page;
    let context;
    let token;

    before(async () => {
        token = await backend_token(AYSE);
        // A word saved from a screen capture, with text that must stay text.
        await rest('POST', '', { token, prefer: 'return=minimal', body: {
            user_id: ids[AYSE.email], english: 'serendipity', turkish: '<b>şans</b> eseri', example: '<img src=x onerror=alert(1)>',
            level: 'C2', category: 'Soyut', language: 'İngilizce', word_type: 'noun', notes: 'captured from screen', source: 'capture',
        } });
        ({ page, context } = await open_app());
    });

    after(async () => context?.close());

    test('sign-in: a wrong password is refused in Turkish, the right one shows the dictionary', async () => {
        await page.locator('#auth-view').waitFor({ state: 'visible' });
        await wait_until('the server indicator', async () => (await page.getAttribute('#server-status', 'data-state')) === 'ok');
        await shot(page, '1-sign-in');
        await page.fill('#auth-email', AYSE.email);
        await page.fill('#auth-password', 'yanlis-sifre');
        await page.click('#auth-submit');
        await page.locator('#auth-error').waitFor({ state: 'visible' });
        assert.equal(await page.textContent('#auth-error'), 'E-posta veya şifre hatalı.');

        await sign_in(page, AYSE);
        await page.locator('#dict-list .word').first().waitFor();
        assert.deepEqual(await words_in_list(page), ['serendipity']);
        const item = page.locator('#dict-list .word').first();
        assert.equal(await item.locator('.word-turkish').textContent(), '<b>şans</b> eseri');
        assert.equal(await item.locator('.word-example').textContent(), '<img src=x onerror=alert(1)>');
        assert.equal(await item.locator('img, b').count(), 0);
        assert.match(await item.textContent(), /C2.*Soyut · İngilizce · İsim.*Eklenme: \d+ \S+ \d{4}/s);
        assert.equal(await page.textContent('#user-email'), AYSE.email);
    });

    test('the session reaches the local server on sign-in', async () => {
        const session = await wait_until('the pushed session', async () => {
            const s = await get_session();
            return s.user_id ? s : null;
        });
        assert.equal(session.user_id, ids[AYSE.email]);
        const claims = JSON.parse(Buffer.from(session.access_token.split('.')[1], 'base64url').toString());
        assert.equal(claims.sub, ids[AYSE.email]);
    });

    test('adding by hand, the duplicate answers, filtering and deleting', async () => {
        await page.fill('#add-english', 'Bicycle');
        await page.fill('#add-turkish', 'bisiklet');
        await page.selectOption('#add-level', 'B1');
        await page.selectOption('#add-category', 'Seyahat');
        await page.selectOption('#add-type', 'noun');
        await page.fill('#add-example', 'I ride my bicycle to work.');
        await page.click('#add-form button[type=submit]');
        await wait_until('the new word', async () => (await words_in_list(page)).includes('Bicycle'));
        assert.equal(await page.textContent('#add-message'), 'Kelime sözlüğe eklendi.');
        const [stored] = await rest('GET', `?select=english,turkish,level,category,word_type,source&english=eq.Bicycle`, { token });
        assert.deepEqual(stored, { english: 'Bicycle', turkish: 'bisiklet', level: 'B1', category: 'Seyahat', word_type: 'noun', source: 'manual' });

        // Known to the page already: refused without a request.
        await page.fill('#add-english', 'bicycle');
        await page.click('#add-form button[type=submit]');
        await wait_until('the duplicate message', async () => (await page.textContent('#add-message')) === 'Bu kelime zaten sözlüğünüzde.');

        // Saved elsewhere a moment ago: the backend's 409 tells, and the list catches up.
        await rest('POST', '', { token, prefer: 'return=minimal', body: { user_id: ids[AYSE.email], english: 'window', source: 'capture' } });
        await page.fill('#add-english', 'Window');
        await page.click('#add-form button[type=submit]');
        await wait_until('the 409 message', async () => (await page.textContent('#add-message')) === 'Bu kelime zaten sözlüğünüzde.'
            && (await words_in_list(page)).includes('window'));

        // A word without a level gets the estimate from its letters.
        await page.fill('#add-english', 'extraordinary');
        await page.click('#add-form button[type=submit]');
        await wait_until('the estimated word', async () => (await words_in_list(page)).includes('extraordinary'));
        assert.equal((await rest('GET', '?select=level&english=eq.extraordinary', { token }))[0].level, 'C2');

        await page.selectOption('#dict-level', 'B1');
        assert.deepEqual(await words_in_list(page), ['Bicycle']);
        await page.selectOption('#dict-level', '');
        await page.selectOption('#dict-category', 'Soyut');
        assert.deepEqual(await words_in_list(page), ['serendipity']);
        await page.selectOption('#dict-category', '');
        await page.fill('#dict-search', 'BİSİK');
        assert.deepEqual(await words_in_list(page), ['Bicycle']);
        await page.fill('#dict-search', 'zzz');
        assert.equal(await page.textContent('#dict-message'), 'Aramanızla eşleşen kelime yok.');
        await page.fill('#dict-search', '');
        await shot(page, '2-dictionary');

        const row = page.locator('#dict-list .word[data-word="bicycle"]');
        await row.locator('button.danger').click();
        assert.equal(await row.locator('button.danger').textContent(), 'Emin misiniz?');
        await row.locator('button.danger').click();
        await row.waitFor({ state: 'detached' });
        assert.deepEqual(await rest('GET', '?select=english&english=eq.Bicycle', { token }), []);
        assert.deepEqual((await words_in_list(page)).sort(), ['extraordinary', 'serendipity', 'window']);
    });

    test('the levels view lists the word list by level and category, and adds a listed word', async () => {
        const list = JSON.parse(fs.readFileSync(path.join(BUILD_DIR, 'web-app', 'data', 'word-levels.json'), 'utf8'));
        const latest = new Map(list.map((e) => [e.word.trim().toLowerCase(), e]));
        const count = (level) => [...latest.values()].filter((e) => (e.level || '').toUpperCase() === level).length;
        const pick = [...latest.values()].find((e) => e.level === 'A2' && e.category === 'food');
        assert.ok(pick, 'the word list has an A2 food word');

        await page.click('#tab-levels');
        await page.locator('#level-tabs .chip').first().waitFor();
        assert.deepEqual(await page.locator('#level-tabs .chip').allTextContents(),
            ['A1', 'A2', 'B1', 'B2', 'C1', 'C2'].map((l) => `${l} (${count(l)})`));
        await page.click('#level-tabs .chip[data-level="A2"]');
        await page.selectOption('#levels-category', 'food');
        const food_a2 = [...latest.values()].filter((e) => e.level === 'A2' && e.category === 'food').length;
        assert.equal(await page.textContent('#levels-message'), `A2 seviyesinde ${food_a2} kelime`);
        assert.ok((await page.locator('#levels-list .word-meta').allTextContents()).every((t) => t === 'Yiyecek'));
        await shot(page, '3-levels');

        const item = page.locator(`#levels-list .word[data-word="${pick.word.trim().toLowerCase()}"]`);
        await item.locator('button').click();
        await wait_until('the added mark', async () => (await item.locator('button').textContent()) === 'Sözlükte ✓');
        assert.equal(await item.locator('button').isDisabled(), true);
        const [stored] = await rest('GET', `?select=level,category,source&english=eq.${encodeURIComponent(pick.word.trim())}`, { token });
        assert.deepEqual(stored, { level: 'A2', category: 'Yiyecek', source: 'word_list' });
        await page.click('#tab-dictionary');
        assert.ok((await words_in_list(page)).includes(pick.word.trim()));
    });

    test('the start button reaches the running engine through the local server', async () => {
        // Stands in for a running engine, so the server pokes it and starts nothing.
        const pokes = [];
        const engine = net.createServer((sock) => sock.on('data', (d) => pokes.push(String(d))));
        await new Promise((resolve, reject) => engine.once('error', reject).listen(51477, '127.0.0.1', resolve));
        try {
            await page.click('#launch-button');
            await page.locator('#launch-message[data-kind="ok"]').waitFor();
            assert.equal(await page.textContent('#launch-message'), 'Ekran okuyucu zaten çalışıyordu, öne getirildi.');
            await wait_until('the poke', async () => pokes.join('') === 'show\n');
            await wait_until('the engine seen running', async () => (await page.getAttribute('#engine-status', 'data-state')) === 'ok');
            assert.equal(await page.textContent('#engine-status'), 'Ekran okuyucu: çalışıyor');
            await shot(page, '4-launched');
        } finally {
            await new Promise((resolve) => engine.close(resolve));
        }
    });

    test('the session is pushed again periodically and after a token refresh', async () => {
        const first = (await get_session()).access_token;
        const cleared = await fetch(`${LOCAL_SERVER}/api/session`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        assert.equal(cleared.status, 200);
        await wait_until('the session pushed again', async () => (await get_session()).user_id === ids[AYSE.email], { timeout_ms: 60000, interval_ms: 500 });
        const refreshed = await wait_until('a refreshed token', async () => {
            const s = await get_session();
            return s.access_token && s.access_token !== first ? s : null;
        }, { timeout_ms: 90000, interval_ms: 500 });
        assert.equal(refreshed.user_id, ids[AYSE.email]);
    });

    test('sign-out clears the session on the local server', async () => {
        await page.click('#sign-out');
        await page.locator('#auth-view').waitFor({ state: 'visible' });
        await wait_until('the cleared session', async () => {
            const s = await get_session();
            return s.access_token === null && s.user_id === null;
        });
        assert.equal(await page.locator('#dict-list .word').count(), 0);
    });
});

test('a page from an origin outside the allowed list is refused by the local API', async () => {
    const foreign = await start_static_server();
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    try {
        // The browser hides a refused cross-origin answer from the page and
        // from Playwright; the DevTools protocol still shows its status.
        const cdp = await context.newCDPSession(page);
        await cdp.send('Network.enable');
        const urls = new Map();
        const statuses = [];
        cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, `${e.request.method} ${e.request.url}`));
        cdp.on('Network.responseReceivedExtraInfo', (e) => statuses.push([e.requestId, e.statusCode]));
        // The local server refuses this origin its answer too: the page falls back on the build's settings.
        await page.route('**/config.generated.js', (route) => route.fulfill({ contentType: 'text/javascript', body: config_script() }));
        await page.goto(`${foreign.url}/`);
        await sign_in(page, BORA);
        const refused = () => statuses.filter(([id, status]) => status === 403 && urls.get(id) === `GET ${LOCAL_SERVER}/api/session`);
        await wait_until('the refused session read', async () => refused().length > 0);
        assert.equal(await page.getAttribute('#server-status', 'data-state'), 'down');
        await shot(page, '6-foreign-origin');
        const stored = await get_session();
        assert.deepEqual([stored.access_token, stored.user_id], [null, null], 'the push from the foreign page was not stored');
        const direct = await fetch(`${LOCAL_SERVER}/api/session`, { headers: { Origin: foreign.url } });
        assert.equal(direct.status, 403);
    } finally {
        await context.close();
        await foreign.close();
    }
});

test('with the local server stopped, the start button opens the tolvaro:// link', async () => {
    const { page, context } = await open_app();
    try {
        await wait_until('the server indicator', async () => (await page.getAttribute('#server-status', 'data-state')) === 'ok');
        await server.stop();
        server = null;
        const link = page.waitForRequest((req) => req.url().startsWith('tolvaro://'));
        await page.click('#launch-button');
        assert.equal((await link).url(), 'tolvaro://launch');
        await wait_until('the server indicator', async () => (await page.getAttribute('#server-status', 'data-state')) === 'down');
        assert.match(await page.textContent('#launch-message'), /bağlantıyla açılıyor/);
        await shot(page, '5-fallback');
    } finally {
        await context.close();
    }
});
