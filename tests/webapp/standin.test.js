'use strict';
// The backend stand-in speaks the backend's wire format: password sign-in,
// refresh and sign-out, and the REST requests of the engine and the web app,
// with errors (401, 403, 409, the daily limit) decided by the database.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const jwt = require('../../backend/standin/jwt');
const { start_standin } = require('./helpers');

const SECRET = crypto.randomBytes(16).toString('hex');
let standin;
let base;
let key;

function call(method, path, { token, body, headers = {}, apikey } = {}) {
    const h = { apikey: apikey === undefined ? key : apikey, 'Content-Type': 'application/json', ...headers };
    if (apikey === null) delete h.apikey;
    if (token) h.Authorization = `Bearer ${token}`;
    return fetch(`${base}${path}`, { method, headers: h, body: body === undefined ? undefined : JSON.stringify(body) });
}

async function sign_in(email, password) {
    const res = await call('POST', '/auth/v1/token?grant_type=password', { body: { email, password } });
    return { status: res.status, body: await res.json() };
}

before(async () => {
    standin = await start_standin(['--user', 'ayse@example.com:parola123', '--user', 'bora@example.com:sifre4567',
        '--jwt-secret', SECRET, '--daily-capture-limit', '2']);
    base = standin.url;
    key = standin.anon_key;
});

after(async () => standin?.stop());

describe('auth', () => {
    test('password sign-in issues a signed session for the user', async () => {
        const { status, body } = await sign_in('Ayse@Example.com', 'parola123');
        assert.equal(status, 200);
        assert.equal(body.token_type, 'bearer');
        assert.equal(body.user.email, 'ayse@example.com');
        const { claims } = jwt.verify(body.access_token, SECRET);
        assert.equal(claims.sub, body.user.id);
        assert.equal(claims.role, 'authenticated');
        assert.equal(body.expires_at, claims.exp);
        const user = await call('GET', '/auth/v1/user', { token: body.access_token });
        assert.equal((await user.json()).id, body.user.id);
    });

    test('wrong credentials get the invalid_credentials error', async () => {
        for (const [email, password] of [['ayse@example.com', 'yanlis'], ['nobody@example.com', 'parola123']]) {
            const { status, body } = await sign_in(email, password);
            assert.equal(status, 400);
            assert.equal(body.error_code, 'invalid_credentials');
        }
    });

    test('refresh rotates the session; sign-out ends it', async () => {
        const { body: first } = await sign_in('ayse@example.com', 'parola123');
        const refreshed = await call('POST', '/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: first.refresh_token } });
        assert.equal(refreshed.status, 200);
        const second = await refreshed.json();
        assert.notEqual(second.access_token, first.access_token);
        assert.notEqual(second.refresh_token, first.refresh_token);

        assert.equal((await call('POST', '/auth/v1/logout?scope=global', { token: second.access_token })).status, 204);
        const after_logout = await call('POST', '/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: second.refresh_token } });
        assert.equal(after_logout.status, 400);
        assert.equal((await call('GET', '/auth/v1/user', { token: second.access_token })).status, 403);
    });

    test('sign-up creates a user who can sign in; a second sign-up is refused', async () => {
        const res = await call('POST', '/auth/v1/signup', { body: { email: 'cem@example.com', password: 'yenisifre' } });
        assert.equal(res.status, 200);
        assert.ok((await res.json()).access_token);
        assert.equal((await sign_in('cem@example.com', 'yenisifre')).status, 200);
        const again = await call('POST', '/auth/v1/signup', { body: { email: 'cem@example.com', password: 'baskasifre' } });
        assert.equal(again.status, 422);
        const weak = await call('POST', '/auth/v1/signup', { body: { email: 'deniz@example.com', password: '123' } });
        assert.equal((await weak.json()).error_code, 'weak_password');
    });

    test('requests without the public key, or with a forged one, are refused', async () => {
        assert.equal((await call('GET', '/rest/v1/words', { apikey: null })).status, 401);
        assert.equal((await call('GET', '/rest/v1/words', { apikey: jwt.sign({ role: 'anon' }, 'other-secret') })).status, 401);
    });
});

describe('REST on words', () => {
    let ayse;
    let bora;
    const row = (user, english, extra = {}) => ({
        user_id: user.user.id, english, turkish: 'çeviri', example: '', level: 'A1', category: 'Selamlaşma',
        language: 'İngilizce', word_type: 'noun', notes: 'captured from screen', source: 'capture', ...extra,
    });

    before(async () => {
        ayse = (await sign_in('ayse@example.com', 'parola123')).body;
        bora = (await sign_in('bora@example.com', 'sifre4567')).body;
    });

    test('the engine insert (return=minimal) and word-list read', async () => {
        const res = await call('POST', '/rest/v1/words', { token: ayse.access_token, body: row(ayse, 'hello'), headers: { Prefer: 'return=minimal' } });
        assert.equal(res.status, 201);
        assert.equal(await res.text(), '');
        const list = await call('GET', `/rest/v1/words?select=english&user_id=eq.${ayse.user.id}`, { token: ayse.access_token });
        assert.equal(list.status, 200);
        assert.deepEqual(await list.json(), [{ english: 'hello' }]);
    });

    test('return=representation answers the stored row with its id and creation time', async () => {
        const res = await call('POST', '/rest/v1/words?select=id,english,turkish,source,created_at', {
            token: ayse.access_token, body: row(ayse, 'Çiçek', { source: 'manual' }), headers: { Prefer: 'return=representation' },
        });
        assert.equal(res.status, 201);
        const [stored] = await res.json();
        assert.equal(typeof stored.id, 'number');
        assert.equal(stored.english, 'Çiçek');
        assert.equal(stored.turkish, 'çeviri');
        assert.ok(!Number.isNaN(Date.parse(stored.created_at)));
    });

    test('a duplicate in any letter case answers 409 with the backend error body', async () => {
        const res = await call('POST', '/rest/v1/words', { token: ayse.access_token, body: row(ayse, 'HELLO', { source: 'manual' }) });
        assert.equal(res.status, 409);
        const body = await res.json();
        assert.deepEqual(Object.keys(body).sort(), ['code', 'details', 'hint', 'message']);
        assert.equal(body.code, '23505');
        assert.match(body.message, /duplicate key/);
    });

    test('the daily capture limit refuses the insert with daily_capture_limit_exceeded', async () => {
        await call('POST', '/rest/v1/words', { token: ayse.access_token, body: row(ayse, 'second') });
        const res = await call('POST', '/rest/v1/words', { token: ayse.access_token, body: row(ayse, 'third') });
        assert.equal(res.status, 400);
        const text = await res.text();
        assert.ok(text.includes('daily_capture_limit_exceeded'), text);
        assert.ok(!/duplicate/i.test(text));
    });

    test("row-level security through REST: another user's rows are invisible and untouchable", async () => {
        const read = await call('GET', `/rest/v1/words?select=english&user_id=eq.${ayse.user.id}`, { token: bora.access_token });
        assert.deepEqual(await read.json(), []);
        const forged = await call('POST', '/rest/v1/words', { token: bora.access_token, body: row(ayse, 'forged') });
        assert.equal(forged.status, 403);
        assert.equal((await forged.json()).code, '42501');
        const del = await call('DELETE', `/rest/v1/words?user_id=eq.${ayse.user.id}`, { token: bora.access_token, headers: { Prefer: 'return=representation' } });
        assert.deepEqual(await del.json(), []);
        const anon = await call('GET', '/rest/v1/words?select=english');
        assert.equal(anon.status, 401);
    });

    test('filters, ordering and delete', async () => {
        const q = (query) => call('GET', `/rest/v1/words?${query}`, { token: ayse.access_token }).then((r) => r.json());
        assert.deepEqual((await q('select=english&order=english.asc')).map((r) => r.english), ['hello', 'second', 'Çiçek']);
        assert.deepEqual((await q('select=english&english=ilike.*EC*')).map((r) => r.english), ['second']);
        assert.deepEqual((await q('select=english&english=in.(hello,Çiçek)&order=english.desc')).map((r) => r.english), ['Çiçek', 'hello']);
        assert.deepEqual((await q('select=english&source=neq.capture')).map((r) => r.english), ['Çiçek']);
        const bad = await call('GET', '/rest/v1/words?select=english;drop', { token: ayse.access_token });
        assert.equal(bad.status, 400);

        const del = await call('DELETE', '/rest/v1/words?english=eq.hello', { token: ayse.access_token });
        assert.equal(del.status, 204);
        assert.deepEqual((await q('select=english&order=english.asc')).map((r) => r.english), ['second', 'Çiçek']);
    });

    test('an expired or forged access token is refused with 401', async () => {
        const now = Math.floor(Date.now() / 1000);
        const expired = jwt.sign({ sub: ayse.user.id, role: 'authenticated', exp: now - 10 }, SECRET);
        const res = await call('GET', '/rest/v1/words?select=english', { token: expired });
        assert.equal(res.status, 401);
        assert.equal((await res.json()).code, 'PGRST303');
        const forged = jwt.sign({ sub: ayse.user.id, role: 'authenticated', exp: now + 60 }, 'not-the-secret');
        assert.equal((await call('GET', '/rest/v1/words?select=english', { token: forged })).status, 401);
    });
});

describe('REST on the review tables', () => {
    let ayse;
    let bora;
    let word_id;
    const settings = (session) => call('GET', '/rest/v1/review_settings?select=new_cards_per_day', { token: session.access_token }).then((r) => r.json());

    before(async () => {
        ayse = (await sign_in('ayse@example.com', 'parola123')).body;
        bora = (await sign_in('bora@example.com', 'sifre4567')).body;
        const res = await call('POST', '/rest/v1/words?select=id', {
            token: ayse.access_token, body: { english: 'lantern', source: 'manual' }, headers: { Prefer: 'return=representation' },
        });
        [{ id: word_id }] = await res.json();
    });

    test('an upsert inserts once and then merges, with or without on_conflict; ignore-duplicates keeps the row', async () => {
        const cases = [
            // [query, Prefer, value sent, value then stored]
            ['?on_conflict=user_id', 'resolution=merge-duplicates', 5, 5],
            ['?on_conflict=user_id', 'resolution=merge-duplicates,return=minimal', 8, 8],
            ['', 'resolution=merge-duplicates', 12, 12], // the primary key is the target
            ['?on_conflict=user_id', 'resolution=ignore-duplicates', 30, 12],
        ];
        for (const [query, prefer, sent, stored] of cases) {
            const res = await call('POST', `/rest/v1/review_settings${query}`, {
                token: ayse.access_token, body: { new_cards_per_day: sent }, headers: { Prefer: prefer },
            });
            assert.equal(res.status, 201, `${query} ${prefer}`);
            assert.deepEqual(await settings(ayse), [{ new_cards_per_day: stored }], `${query} ${prefer}`);
        }
        const plain = await call('POST', '/rest/v1/review_settings', { token: ayse.access_token, body: { new_cards_per_day: 1 } });
        assert.equal(plain.status, 409, 'without a resolution a second row is a conflict');
        const bad = await call('POST', '/rest/v1/review_settings?on_conflict=user_id;drop', {
            token: ayse.access_token, body: { new_cards_per_day: 1 }, headers: { Prefer: 'resolution=merge-duplicates' },
        });
        assert.equal(bad.status, 400);
        assert.deepEqual(await settings(bora), []);
    });

    test("an answer posted to review_log becomes the word's state; another user's is refused", async () => {
        const answer = {
            word_id, rating: 3, previous_state: 0, reviewed_at: '2026-03-02T09:00:00.000Z', due: '2026-03-02T09:10:00.000Z',
            stability: 2.3065, difficulty: 2.11810397, elapsed_days: 0, scheduled_days: 0, learning_steps: 1, reps: 1, lapses: 0, state: 1,
        };
        const res = await call('POST', '/rest/v1/review_log', { token: ayse.access_token, body: answer, headers: { Prefer: 'return=minimal' } });
        assert.equal(res.status, 201);
        const state = await call('GET', '/rest/v1/word_reviews?select=word_id,due,stability,difficulty,state,last_review', { token: ayse.access_token });
        const [row] = await state.json();
        assert.equal(row.word_id, word_id);
        assert.equal(Date.parse(row.due), Date.parse(answer.due));
        assert.equal(Date.parse(row.last_review), Date.parse(answer.reviewed_at));
        assert.deepEqual([row.stability, row.difficulty, row.state], [2.3065, 2.11810397, 1], 'numbers come back exactly');

        const forged = await call('POST', '/rest/v1/review_log', { token: bora.access_token, body: answer });
        assert.equal(forged.status, 403);
        assert.deepEqual(await (await call('GET', '/rest/v1/word_reviews?select=word_id', { token: bora.access_token })).json(), []);
    });
});

test('--database-url serves a given database, applying the schema to it', async () => {
    const { start_cluster } = require('../../backend/standin/cluster');
    const pg = require('pg');
    const cluster = await start_cluster();
    let other;
    const client = new pg.Client({ connectionString: cluster.database_url });
    try {
        other = await start_standin(['--database-url', cluster.database_url, '--user', 'eda@example.com:parola123']);
        assert.equal(other.database_url, cluster.database_url);
        const res = await fetch(`${other.url}/auth/v1/token?grant_type=password`, {
            method: 'POST', headers: { apikey: other.anon_key, 'Content-Type': 'application/json' },
            body: JSON.stringify({ email: 'eda@example.com', password: 'parola123' }),
        });
        const session = await res.json();
        const insert = await fetch(`${other.url}/rest/v1/words`, {
            method: 'POST', headers: { apikey: other.anon_key, Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json' },
            body: JSON.stringify({ user_id: session.user.id, english: 'kept' }),
        });
        assert.equal(insert.status, 201);
        await other.stop();
        other = null;
        // The database outlives the stand-in that used it.
        await client.connect();
        const { rows } = await client.query('select english from public.words');
        assert.deepEqual(rows, [{ english: 'kept' }]);
    } finally {
        await other?.stop();
        await client.end().catch(() => {});
        await cluster.stop();
    }
});
