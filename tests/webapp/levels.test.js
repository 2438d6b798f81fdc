'use strict';
// The word list's Turkish meanings in the web app: shown and saved from the
// levels view, suggested by the hand-add form. Headless Chromium on the pages
// of the real local server, signed in to the backend stand-in.

const { after, before, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
    BUILD_DIR, LOCAL_SERVER, UI_TIMEOUT, cloud_env, launch_browser, password_token, shot, start_local_server, start_standin, wait_until,
} = require('./helpers');

const USER = { email: 'deniz@example.com', password: 'parola-789' };

let standin;
let server;
let browser;
let context;
let page;
let token;
let list;

async function stored(english) {
    const query = `?select=english,turkish,level,category,source&english=eq.${encodeURIComponent(english)}`;
    const res = await fetch(`${standin.url}/rest/v1/words${query}`, {
        headers: { apikey: standin.anon_key, Authorization: `Bearer ${token}` },
    });
    return (await res.json())[0];
}


before(async () => {
    list = new Map(JSON.parse(fs.readFileSync(path.join(BUILD_DIR, 'web-app', 'data', 'word-levels.json'), 'utf8'))
        .map((e) => [e.word, e]));
    standin = await start_standin(['--user', `${USER.email}:${USER.password}`]);
    server = await start_local_server({ env: cloud_env(standin) });
    browser = await launch_browser();
    token = await password_token(standin, USER);

    context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'tr-TR' });
    page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    await page.goto(`${LOCAL_SERVER}/`);
    await page.fill('#auth-email', USER.email);
    await page.fill('#auth-password', USER.password);
    await page.click('#auth-submit');
    await page.locator('#app-view').waitFor({ state: 'visible' });
    await page.locator('#dict-message').filter({ hasText: 'henüz kelime yok' }).waitFor();
});

after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
    await standin?.stop();
});

test('the levels view shows every word with its meaning and saves the meaning as the translation', async () => {
    await page.click('#tab-levels');
    await page.click('#level-tabs .chip[data-level="A2"]');
    await page.selectOption('#levels-category', 'food');
    await page.locator('#levels-list .word').first().waitFor();
    const rows = await page.locator('#levels-list .word').evaluateAll((items) => items.map((li) => [
        li.dataset.word, li.querySelector('.word-english')?.textContent, li.querySelector('.word-turkish')?.textContent]));
    const expected = [...list.values()].filter((e) => e.level === 'A2' && e.category === 'food');
    assert.deepEqual(rows, expected.map((e) => [e.word, e.word, e.turkish]));
    await shot(page, 'levels-meanings');

    const pick = expected.find((e) => e.turkish.includes(',')) || expected[0];
    const item = page.locator(`#levels-list .word[data-word="${pick.word}"]`);
    await item.locator('button').click();
    await wait_until('the added mark', async () => (await item.locator('button').textContent()) === 'Sözlükte ✓');
    assert.deepEqual(await stored(pick.word),
        { english: pick.word, turkish: pick.turkish, level: 'A2', category: 'Yiyecek', source: 'word_list' });

    await page.click('#tab-dictionary');
    const saved = page.locator(`#dict-list .word[data-word="${pick.word}"]`);
    assert.equal(await saved.locator('.word-turkish').textContent(), pick.turkish);
});

test('the hand-add form suggests the meaning of a listed word, which the user may change', async () => {
    const [first, second] = [...list.values()].filter((e) => e.level === 'B1' && e.category === 'travel');
    const turkish = () => page.inputValue('#add-turkish');
    const hint = () => page.isVisible('#add-turkish-hint');
    // What the form holds after each typed word: a listed one brings its
    // meaning, level and category; an unlisted one takes the suggestion back.
    const steps = [
        [`  ${first.word.toUpperCase()} `, first.turkish, 'B1', 'Seyahat', true],
        [`${first.word}zz`, '', '', '', false],
        [second.word, second.turkish, 'B1', 'Seyahat', true],
    ];
    for (const [typed, meaning, level, category, hinted] of steps) {
        await page.fill('#add-english', typed);
        assert.deepEqual([await turkish(), await page.inputValue('#add-level'), await page.inputValue('#add-category'), await hint()],
            [meaning, level, category, hinted], typed);
    }
    assert.equal(await page.textContent('#add-turkish-hint'), 'Kelime listesinden önerildi; değiştirebilirsiniz.');
    await shot(page, 'hand-add-suggestion');

    // The suggestion is saved as it stands.
    await page.click('#add-form button[type=submit]');
    await wait_until('the added word', async () => (await page.textContent('#add-message')) === 'Kelime sözlüğe eklendi.');
    assert.deepEqual(await stored(second.word),
        { english: second.word, turkish: second.turkish, level: 'B1', category: 'Seyahat', source: 'manual' });

    // A meaning of the user's own stays, also when the word changes to another listed one.
    await page.fill('#add-english', second.word);
    await page.fill('#add-english', first.word);
    assert.equal(await turkish(), first.turkish);
    await page.fill('#add-turkish', 'kendi anlamım');
    assert.equal(await hint(), false);
    await page.fill('#add-english', second.word);
    await page.fill('#add-english', first.word);
    assert.equal(await turkish(), 'kendi anlamım');
    await page.click('#add-form button[type=submit]');
    await wait_until('the added word', async () => (await page.textContent('#add-message')) === 'Kelime sözlüğe eklendi.');
    assert.equal((await stored(first.word)).turkish, 'kendi anlamım');
    assert.equal(await hint(), false);

    // A word outside the list gets no suggestion and is saved without one.
    await page.fill('#add-english', 'zeugma');
    assert.equal(await turkish(), '');
    await page.click('#add-form button[type=submit]');
    await wait_until('the added word', async () => (await page.textContent('#add-message')) === 'Kelime sözlüğe eklendi.');
    assert.deepEqual(await stored('zeugma'), { english: 'zeugma', turkish: '', level: 'B1', category: '', source: 'manual' });
});
