'use strict';
// The Anki deck of "Dışa Aktar" end to end: the real local server (port 5000)
// on a fresh dictionary, headless Chromium clicking the menu, and the
// downloaded .apkg read back with other tools than the page's writer (yauzl
// for the zip, the sqlite3 program for the collection).

const { after, before, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const yauzl = require('yauzl');
const { LOCAL_SERVER, UI_TIMEOUT, fresh_data_home, launch_browser, local_env, shot, start_local_server, wait_until } = require('./helpers');

const DAY_MS = 86400000;
const NOTETYPE_ID = 1797811200002;
const DECK_ID = 1797811200001;
const FIELD_NAMES = ['Kelime', 'Çeviri', 'Örnek', 'Seviye', 'Kategori', 'Tür'];

// What the dictionary holds, and each word's note as Anki must read it:
// fields are HTML, so the text is escaped, line breaks become <br>, and the
// word is marked in its example.
const WORDS = [
    {
        row: { english: 'quote', turkish: 'alıntı; "tırnak" içinde', example: 'She said: "Don\'t quote me <ever> & again."\nThen she left.\r\nQuote it!',
            level: 'B1', category: 'Günlük Yaşam', language: 'İngilizce', word_type: 'verb' },
        fields: ['quote', 'alıntı; &quot;tırnak&quot; içinde',
            'She said: &quot;Don&#39;t <b>quote</b> me &lt;ever&gt; &amp; again.&quot;<br>Then she left.<br><b>Quote</b> it!',
            'B1', 'Günlük Yaşam', 'Fiil'],
        tags: ['Kategori::Günlük_Yaşam', 'Seviye::B1'],
    },
    {
        row: { english: 'Işık', turkish: 'ışık, aydınlık — ğüşöçİ', example: 'Işık söndü.', level: 'A2', category: 'Doğa', language: 'Türkçe',
            word_type: 'noun' },
        fields: ['Işık', 'ışık, aydınlık — ğüşöçİ', '<b>Işık</b> söndü.', 'A2', 'Doğa', 'İsim'],
        tags: ['Kategori::Doğa', 'Seviye::A2'],
    },
    {
        row: { english: 'ride', turkish: 'binmek', example: 'He rides a bike & <3s it.', level: 'A1', category: '', language: 'İngilizce',
            word_type: 'phrasal' },
        fields: ['ride', 'binmek', 'He <b>rides</b> a bike &amp; &lt;3s it.', 'A1', '', 'phrasal'],
        tags: ['Seviye::A1'],
    },
    {
        row: { english: 'Straße', turkish: 'sokak', example: '', level: 'C1', category: 'Seyahat', language: 'Almanca', word_type: '' },
        fields: ['Straße', 'sokak', '', 'C1', 'Seyahat', ''],
        tags: ['Kategori::Seyahat', 'Seviye::C1'],
    },
];

let data_home;
let server;
let browser;
let context;
let page;
let scratch;
const created_of = {}; // the dictionary's saved time of each word

async function local_rest(method, table, query, body) {
    const session = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
    const res = await fetch(`${LOCAL_SERVER}/rest/v1/${table}${query}`, {
        method,
        headers: { apikey: 'test', Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json', Prefer: 'return=representation' },
        body: body && JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${table}${query}: ${res.status} ${text}`);
    return JSON.parse(text);
}

// The zip's entries by name, read with yauzl.
function unzip(file) {
    return new Promise((resolve, reject) => {
        yauzl.open(file, { lazyEntries: true }, (err, zip) => {
            if (err) return reject(err);
            const entries = {};
            zip.on('error', reject);
            zip.on('end', () => resolve(entries));
            zip.on('entry', (entry) => {
                zip.openReadStream(entry, (open_err, stream) => {
                    if (open_err) return reject(open_err);
                    const chunks = [];
                    stream.on('data', (c) => chunks.push(c));
                    stream.on('error', reject);
                    stream.on('end', () => {
                        entries[entry.fileName] = Buffer.concat(chunks);
                        zip.readEntry();
                    });
                });
            });
            zip.readEntry();
        });
    });
}

async function sqlite(file, sql) {
    const { stdout } = await promisify(execFile)('sqlite3', ['-readonly', '-json', file, sql]);
    return stdout.trim() ? JSON.parse(stdout) : [];
}

// Clicks "Dışa Aktar" → "Anki destesi" and reads the download back.
async function export_deck(name) {
    await page.click('#dict-export');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#dict-export-anki')]);
    assert.match(download.suggestedFilename(), /^tolvaro-sozluk-\d{4}-\d{2}-\d{2}\.apkg$/);
    await page.locator('#dict-message[data-kind="ok"]').waitFor();
    const entries = await unzip(await download.path());
    assert.deepEqual(Object.keys(entries).sort(), ['collection.anki2', 'media']);
    assert.equal(entries.media.toString('utf8'), '{}', 'no media files');
    const collection = path.join(scratch, `${name}.anki2`);
    fs.writeFileSync(collection, entries['collection.anki2']);
    return collection;
}

async function notes_of(collection) {
    return sqlite(collection, 'select id, typeof(id) as id_type, guid, mid, tags, flds, sfld, csum from notes order by sfld');
}

const sha1_head = (text) => parseInt(crypto.createHash('sha1').update(text, 'utf8').digest('hex').slice(0, 8), 16);

before(async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-anki-'));
    data_home = fresh_data_home();
    server = await start_local_server({ env: local_env(), data_home });
    const { user_id } = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
    const saved = await local_rest('POST', 'words', '?select=english,created_at', WORDS.map(({ row }) => ({ ...row, user_id, notes: '', source: 'manual' })));
    for (const { english, created_at } of saved) created_of[english] = created_at;
    browser = await launch_browser();
    context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'tr-TR', acceptDownloads: true });
    page = await context.newPage();
    page.setDefaultTimeout(UI_TIMEOUT);
    page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
    page.on('console', (msg) => { if (msg.type() === 'error') process.stderr.write(`console: ${msg.text()}\n`); });
    await page.goto(`${LOCAL_SERVER}/`);
    await wait_until('the four words', async () => (await page.locator('#dict-list .word').count()) === WORDS.length);
});

after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
    fs.rmSync(data_home, { recursive: true, force: true });
    fs.rmSync(scratch, { recursive: true, force: true });
});

test('"Dışa Aktar" offers the CSV file and the Anki deck, and closes on Escape', async () => {
    await page.click('#dict-export');
    await page.locator('#dict-export-menu').waitFor({ state: 'visible' });
    assert.equal(await page.getAttribute('#dict-export', 'aria-expanded'), 'true');
    const items = (await page.locator('#dict-export-menu [role="menuitem"]').allInnerTexts()).map((t) => t.split('\n')[0]);
    assert.deepEqual(items, ['CSV dosyası (.csv)', 'Anki destesi (.apkg)']);
    await shot(page, 'dictionary-export-menu');
    await page.keyboard.press('Escape');
    await page.locator('#dict-export-menu').waitFor({ state: 'hidden' });
    assert.equal(await page.getAttribute('#dict-export', 'aria-expanded'), 'false');
});

test('the deck holds one note and one card per word, with its fields, tags and ids', async () => {
    const collection = await export_deck('first');
    assert.deepEqual(await sqlite(collection, 'pragma integrity_check'), [{ integrity_check: 'ok' }]);
    const [col] = await sqlite(collection, 'select ver, models, decks, dconf, tags from col');
    assert.equal(col.ver, 11);

    const models = JSON.parse(col.models);
    assert.deepEqual(Object.keys(models), [String(NOTETYPE_ID)]);
    const model = models[NOTETYPE_ID];
    assert.equal(model.name, 'Tolvaro Kelime');
    assert.deepEqual(model.flds.map((f) => [f.name, f.ord]), FIELD_NAMES.map((n, i) => [n, i]));
    assert.equal(model.tmpls.length, 1);
    assert.match(model.tmpls[0].qfmt, /\{\{Kelime\}\}/);
    assert.match(model.tmpls[0].afmt, /\{\{FrontSide\}\}[\s\S]*\{\{Çeviri\}\}[\s\S]*Seviye: \{\{Seviye\}\}[\s\S]*Kategori: \{\{Kategori\}\}/);
    const decks = JSON.parse(col.decks);
    assert.equal(decks[DECK_ID].name, 'Tolvaro Sözlük');
    assert.equal(decks[DECK_ID].conf, 1);
    assert.ok(JSON.parse(col.dconf)['1'], 'the options group the deck names');

    const notes = await notes_of(collection);
    const expected = [...WORDS].sort((a, b) => (a.row.english < b.row.english ? -1 : 1));
    assert.equal(notes.length, WORDS.length);
    for (const [i, note] of notes.entries()) {
        const { row, fields, tags } = expected[i];
        assert.equal(note.sfld, row.english);
        assert.deepEqual(note.flds.split('\x1f'), fields, row.english);
        assert.deepEqual(note.tags.trim().split(' ').sort(), tags, row.english);
        assert.equal(note.mid, NOTETYPE_ID);
        assert.equal(note.id_type, 'integer');
        // Anki shows the note id as the time it was added: the day the word was saved.
        const day = Math.floor(Date.parse(created_of[row.english]) / DAY_MS) * DAY_MS;
        assert.ok(note.id >= day && note.id < day + DAY_MS, `${row.english}: id ${note.id} on ${created_of[row.english]}`);
        assert.equal(note.csum, sha1_head(row.english), `${row.english}: Anki's duplicate checksum`);
    }
    assert.equal(new Set(notes.map((n) => n.guid)).size, notes.length, 'guids differ');
    assert.deepEqual(Object.keys(JSON.parse(col.tags)).sort(), [...new Set(WORDS.flatMap((w) => w.tags))].sort());

    const cards = await sqlite(collection, 'select id, nid, did, ord, type, queue from cards order by nid');
    assert.deepEqual(cards, notes.map((n) => ({ id: n.id, nid: n.id, did: DECK_ID, ord: 0, type: 0, queue: 0 })).sort((a, b) => a.nid - b.nid));
});

test('a later export of the same words, and of some of them, gives the same note ids and guids', async () => {
    const identity = (notes) => Object.fromEntries(notes.map((n) => [n.sfld, [n.id, n.guid]]));
    const first = identity(await notes_of(path.join(scratch, 'first.anki2')));

    await page.reload();
    await wait_until('the four words', async () => (await page.locator('#dict-list .word').count()) === WORDS.length);
    assert.deepEqual(identity(await notes_of(await export_deck('again'))), first);

    // Only the visible words: one level.
    await page.selectOption('#dict-level', 'A2');
    await wait_until('one word', async () => (await page.locator('#dict-list .word').count()) === 1);
    assert.deepEqual(identity(await notes_of(await export_deck('filtered'))), { Işık: first.Işık });

    await page.fill('#dict-search', 'no such word');
    await page.click('#dict-export');
    await page.click('#dict-export-anki');
    assert.equal(await page.textContent('#dict-message'), 'Dışa aktarılacak kelime yok.');
});

test('when the SQLite engine cannot load, the page says so and downloads nothing; after a reload the deck comes', async () => {
    const fresh = await context.newPage();
    fresh.setDefaultTimeout(UI_TIMEOUT);
    await fresh.route('**/vendor/sql-wasm.wasm', (route) => route.fulfill({ status: 404, body: '' }));
    await fresh.goto(`${LOCAL_SERVER}/`);
    await wait_until('the four words', async () => (await fresh.locator('#dict-list .word').count()) === WORDS.length);
    let downloads = 0;
    fresh.on('download', () => { downloads += 1; });
    await fresh.click('#dict-export');
    await fresh.click('#dict-export-anki');
    await fresh.locator('#dict-message[data-kind="error"]').waitFor();
    assert.equal(await fresh.textContent('#dict-message'), 'Anki destesi oluşturulamadı. Sayfayı yenileyip yeniden deneyin.');
    assert.equal(await fresh.isDisabled('#dict-export'), false);

    await fresh.unroute('**/vendor/sql-wasm.wasm');
    await fresh.reload();
    await wait_until('the four words', async () => (await fresh.locator('#dict-list .word').count()) === WORDS.length);
    await fresh.click('#dict-export');
    const [download] = await Promise.all([fresh.waitForEvent('download'), fresh.click('#dict-export-anki')]);
    assert.match(download.suggestedFilename(), /\.apkg$/);
    assert.equal(downloads, 1, 'only the export after the reload downloaded');
    assert.equal(await fresh.textContent('#dict-message'), `${WORDS.length} kelimelik Anki destesi indirildi.`);
    await fresh.close();
});
