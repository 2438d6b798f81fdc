'use strict';
// One table of dictionary cases run against both places the clients keep
// words: the backend stand-in on PostgreSQL (backend/schema.sql decides) and
// the local server's dictionary (<build>/bin/tolvaro on 127.0.0.1:5000 with a
// fresh user-data folder). Each case makes its own users and speaks the wire
// format the web app (supabase-js) and the engine send.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// The two clients supabase-js is made of (its realtime part needs a WebSocket
// that this Node lacks).
const { execFile } = require('node:child_process');
const { promisify } = require('node:util');
const { AuthClient } = require('@supabase/auth-js');
const { PostgrestClient } = require('@supabase/postgrest-js');
const { BUILD_DIR, LOCAL_SERVER, start_local_server, start_standin } = require('./helpers');

const OBJECT = 'application/vnd.pgrst.object+json';
const DAILY_LIMIT = 50; // the default of both

function make_backend(name, base, apikey, new_user) {
    const backend = {
        name,
        base,
        async call(method, url, { token, body, raw, prefer, accept, headers = {} } = {}) {
            const h = { apikey, ...headers };
            if (body !== undefined || raw !== undefined) h['Content-Type'] = 'application/json';
            if (token) h.Authorization = `Bearer ${token}`;
            if (prefer) h.Prefer = prefer;
            if (accept) h.Accept = accept;
            const res = await fetch(`${base}${url}`, {
                method, headers: h, body: raw ?? (body === undefined ? undefined : JSON.stringify(body)), signal: AbortSignal.timeout(20000),
            });
            const text = await res.text();
            let json = null;
            try { json = text ? JSON.parse(text) : null; } catch { json = text; }
            return { status: res.status, body: json, text, headers: res.headers };
        },
        new_user: () => new_user(backend),
        // The web app's client, signed in as `user`.
        client(user) {
            return new PostgrestClient(`${base}/rest/v1`, { headers: { apikey, Authorization: `Bearer ${user.token}` } });
        },
    };
    return backend;
}

let user_serial = 0;
async function standin_user(backend) {
    const email = `user${++user_serial}-${process.pid}@example.com`;
    const res = await backend.call('POST', '/auth/v1/signup', { body: { email, password: 'parola123' } });
    assert.equal(res.status, 200, res.text);
    return { id: res.body.user.id, token: res.body.access_token };
}

// Local users sign up anonymously, as supabase-js signInAnonymously() does.
async function local_user(backend) {
    const { data, error } = await auth_client(backend.base).signInAnonymously();
    assert.equal(error, null);
    return { id: data.user.id, token: data.session.access_token };
}

function auth_client(base) {
    return new AuthClient({ url: `${base}/auth/v1`, headers: { apikey: 'local' }, persistSession: false, autoRefreshToken: false });
}

function word(english, extra = {}) {
    return { english, turkish: `${english}-tr`, ...extra };
}

function answer(word_id, reviewed_at, extra = {}) {
    return {
        word_id, rating: 3, previous_state: 0, reviewed_at, due: '2030-01-02T00:00:00Z', stability: 2.5, difficulty: 5.1,
        elapsed_days: 0, scheduled_days: 1, learning_steps: 0, reps: 1, lapses: 0, state: 2, ...extra,
    };
}

async function save(b, user, row) {
    const res = await b.call('POST', '/rest/v1/words', { token: user.token, body: row, prefer: 'return=representation', accept: OBJECT });
    assert.equal(res.status, 201, res.text);
    return res.body;
}

async function rows(b, user, url) {
    const res = await b.call('GET', url, { token: user.token });
    assert.equal(res.status, 200, res.text);
    return res.body;
}

function assert_error(res, status, code, message) {
    assert.equal(res.status, status, res.text);
    assert.equal(res.body.code, code, res.text);
    if (message) assert.match(res.body.message, message);
}

// name -> async (backend) => {}
const CASES = {
    'a saved word has the server\'s defaults and time, whatever the client says': async (b) => {
        const a = await b.new_user();
        const before_save = Date.now();
        const saved = await save(b, a, { english: 'Apple', created_at: '2001-01-01T00:00:00Z' });
        assert.equal(typeof saved.id, 'number');
        assert.equal(saved.user_id, a.id);
        for (const k of ['example', 'level', 'category', 'language', 'word_type', 'notes', 'source', 'turkish']) assert.equal(saved[k], '');
        assert.match(saved.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,6})?\+00:00$/);
        assert.ok(Math.abs(Date.parse(saved.created_at) - before_save) < 60000, saved.created_at);
        assert.deepEqual(Object.keys(saved), ['id', 'user_id', 'english', 'turkish', 'example', 'level', 'category', 'language',
            'word_type', 'notes', 'source', 'created_at']);
    },

    'the same word in another letter case is a 409; blank and missing words are refused': async (b) => {
        const a = await b.new_user();
        await save(b, a, word('Éclair'));
        await save(b, a, word('İstanbul'));
        for (const english of ['éCLAIR', 'ÉCLAIR', 'istanbul']) {
            const res = await b.call('POST', '/rest/v1/words', { token: a.token, body: word(english) });
            assert_error(res, 409, '23505', /duplicate key/);
        }
        assert_error(await b.call('POST', '/rest/v1/words', { token: a.token, body: word('  ') }), 400, '23514');
        assert_error(await b.call('POST', '/rest/v1/words', { token: a.token, body: { turkish: 'x' } }), 400, '23502');
        // Another user may have the same word.
        const other = await b.new_user();
        await save(b, other, word('éclair'));
        assert.equal((await rows(b, a, '/rest/v1/words?select=english')).length, 2);
    },

    'the engine\'s requests: its word list and a minimal insert': async (b) => {
        const a = await b.new_user();
        const res = await b.call('POST', '/rest/v1/words', {
            token: a.token, prefer: 'return=minimal', body: { user_id: a.id, english: 'river', turkish: 'nehir', source: 'capture' },
        });
        assert.equal(res.status, 201);
        assert.equal(res.text, '');
        const list = await b.call('GET', `/rest/v1/words?select=english&user_id=eq.${a.id}`, { token: a.token });
        assert.equal(list.status, 200);
        assert.deepEqual(list.body, [{ english: 'river' }]);
        assert.equal(list.headers.get('content-range'), '0-0/*');
        const again = await b.call('POST', '/rest/v1/words', { token: a.token, prefer: 'return=minimal', body: { user_id: a.id, english: 'River' } });
        assert_error(again, 409, '23505');
    },

    'a user sees, changes and deletes only their own rows': async (b) => {
        const a = await b.new_user();
        const bo = await b.new_user();
        const mine = await save(b, a, word('secret'));
        await save(b, bo, word('public'));
        assert.deepEqual((await rows(b, bo, '/rest/v1/words?select=english')).map((r) => r.english), ['public']);
        assert.deepEqual(await rows(b, bo, `/rest/v1/words?select=english&user_id=eq.${a.id}`), []);
        const stolen = await b.call('POST', '/rest/v1/words', { token: bo.token, body: { user_id: a.id, english: 'planted' } });
        assert_error(stolen, 403, '42501', /row-level security/);
        const deleted = await b.call('DELETE', `/rest/v1/words?id=eq.${mine.id}`, { token: bo.token, prefer: 'return=representation' });
        assert.equal(deleted.status, 200);
        assert.deepEqual(deleted.body, []);
        assert.deepEqual((await rows(b, a, '/rest/v1/words?select=english')).map((r) => r.english), ['secret']);
        // Review rows on someone else's word are refused even with one's own user id.
        const review = await b.call('POST', '/rest/v1/review_log', { token: bo.token, body: answer(mine.id, '2030-01-01T00:00:00Z') });
        assert_error(review, 403, '42501');
        assert.deepEqual(await rows(b, a, '/rest/v1/review_log?select=id'), []);
    },

    'without a valid token nothing is read or written': async (b) => {
        assert_error(await b.call('GET', '/rest/v1/words'), 401, '42501');
        assert_error(await b.call('POST', '/rest/v1/words', { body: word('anon') }), 401, '42501');
        const bad = await b.call('GET', '/rest/v1/words', { token: 'not-a-token' });
        assert_error(bad, 401, 'PGRST301');
        assert_error(await b.call('GET', '/rest/v1/users', { token: (await b.new_user()).token }), 404, '42P01');
    },

    'the daily capture limit holds per user and day, and a refused batch saves nothing': async (b) => {
        const a = await b.new_user();
        const batch = Array.from({ length: DAILY_LIMIT }, (_, i) => ({ english: `capture${i}`, source: 'capture' }));
        const first = await b.call('POST', '/rest/v1/words', { token: a.token, body: batch, prefer: 'return=minimal' });
        assert.equal(first.status, 201, first.text);
        const over = await b.call('POST', '/rest/v1/words', { token: a.token, body: { english: 'one-more', source: 'capture' } });
        assert_error(over, 400, 'P0001', /^daily_capture_limit_exceeded$/);
        assert.match(over.body.details, new RegExp(`${DAILY_LIMIT} of ${DAILY_LIMIT}`));
        await save(b, a, { english: 'by-hand', source: 'manual' });

        const fresh = await b.new_user();
        const too_many = [...batch, { english: 'capture-extra', source: 'capture' }];
        const refused = await b.call('POST', '/rest/v1/words', { token: fresh.token, body: too_many });
        assert_error(refused, 400, 'P0001');
        assert.deepEqual(await rows(b, fresh, '/rest/v1/words?select=id'), []);
        await save(b, fresh, { english: 'first-capture', source: 'capture' });
    },

    'the engine and two tabs writing at once lose nothing; one copy of a word wins': async (b) => {
        const a = await b.new_user();
        const writers = ['engine', 'tab1', 'tab2'];
        const results = await Promise.all(writers.flatMap((who) => [
            ...Array.from({ length: 30 }, (_, i) => b.call('POST', '/rest/v1/words', {
                token: a.token, prefer: who === 'engine' ? 'return=minimal' : 'return=representation', body: word(`${who}-${i}`),
            })),
            b.call('POST', '/rest/v1/words', { token: a.token, body: word(who === 'tab2' ? 'LIGHTHOUSE' : 'lighthouse') }),
        ]));
        const statuses = results.map((r) => r.status);
        assert.equal(statuses.filter((s) => s === 201).length, 91, JSON.stringify(statuses));
        assert.equal(statuses.filter((s) => s === 409).length, 2);
        const saved = (await rows(b, a, '/rest/v1/words?select=english')).map((r) => r.english.toLowerCase());
        assert.equal(saved.length, 91);
        assert.equal(new Set(saved).size, 91);
    },

    'the later answer wins whichever write arrives last, and both are logged': async (b) => {
        const a = await b.new_user();
        const w = await save(b, a, word('tide'));
        const later = answer(w.id, '2030-01-01T12:00:00Z', { rating: 4, state: 2, stability: 9.5, reps: 2 });
        const earlier = answer(w.id, '2030-01-01T08:00:00.25Z', { rating: 1, state: 1, stability: 0.5, reps: 1 });
        for (const entry of [later, earlier]) {
            const res = await b.call('POST', '/rest/v1/review_log', { token: a.token, body: entry });
            assert.equal(res.status, 201, res.text);
        }
        const state = await rows(b, a, `/rest/v1/word_reviews?select=word_id,stability,state,reps,last_review&user_id=eq.${a.id}`);
        assert.deepEqual(state, [{ word_id: w.id, stability: 9.5, state: 2, reps: 2, last_review: '2030-01-01T12:00:00+00:00' }]);
        const log = await rows(b, a, '/rest/v1/review_log?select=rating,reviewed_at&order=reviewed_at.asc');
        assert.deepEqual(log, [{ rating: 1, reviewed_at: '2030-01-01T08:00:00.25+00:00' }, { rating: 4, reviewed_at: '2030-01-01T12:00:00+00:00' }]);
        // A still later answer replaces the state.
        await b.call('POST', '/rest/v1/review_log', { token: a.token, body: answer(w.id, '2030-01-02T00:00:00Z', { stability: 12 }) });
        assert.equal((await rows(b, a, '/rest/v1/word_reviews?select=stability'))[0].stability, 12);
        assert_error(await b.call('POST', '/rest/v1/review_log', { token: a.token, body: answer(w.id, '2030-01-03T00:00:00Z', { rating: 5 }) }),
            400, '23514');
        assert_error(await b.call('DELETE', `/rest/v1/review_log?word_id=eq.${w.id}`, { token: a.token }), 403, '42501');
    },

    'deleting a word removes its review state and log': async (b) => {
        const a = await b.new_user();
        const gone = await save(b, a, word('ebb'));
        const kept = await save(b, a, word('flow'));
        for (const w of [gone, kept]) {
            assert.equal((await b.call('POST', '/rest/v1/review_log', { token: a.token, body: answer(w.id, '2030-01-01T00:00:00Z') })).status, 201);
        }
        const res = await b.call('DELETE', `/rest/v1/words?id=eq.${gone.id}`, { token: a.token, prefer: 'return=representation' });
        assert.equal(res.status, 200);
        assert.deepEqual(res.body.map((r) => r.english), ['ebb']);
        assert.deepEqual((await rows(b, a, '/rest/v1/word_reviews?select=word_id')).map((r) => r.word_id), [kept.id]);
        assert.deepEqual((await rows(b, a, '/rest/v1/review_log?select=word_id')).map((r) => r.word_id), [kept.id]);
        assert.equal((await b.call('DELETE', `/rest/v1/words?id=eq.${kept.id}`, { token: a.token })).status, 204);
        assert.deepEqual(await rows(b, a, '/rest/v1/review_log?select=word_id'), []);
    },

    'review settings: upsert on the user, PATCH, a single object, the range check': async (b) => {
        const a = await b.new_user();
        const url = `/rest/v1/review_settings?select=new_cards_per_day&user_id=eq.${a.id}`;
        assert_error(await b.call('GET', url, { token: a.token, accept: OBJECT }), 406, 'PGRST116');
        for (const value of [5, 30]) {
            const res = await b.call('POST', '/rest/v1/review_settings?on_conflict=user_id', {
                token: a.token, prefer: 'resolution=merge-duplicates', body: { user_id: a.id, new_cards_per_day: value },
            });
            assert.equal(res.status, 201, res.text);
        }
        assert.deepEqual((await b.call('GET', url, { token: a.token, accept: OBJECT })).body, { new_cards_per_day: 30 });
        const patched = await b.call('PATCH', `/rest/v1/review_settings?user_id=eq.${a.id}`, { token: a.token, body: { new_cards_per_day: 7 } });
        assert.equal(patched.status, 204, patched.text);
        assert.deepEqual(await rows(b, a, url), [{ new_cards_per_day: 7 }]);
        const too_big = await b.call('PATCH', `/rest/v1/review_settings?user_id=eq.${a.id}`, { token: a.token, body: { new_cards_per_day: 1001 } });
        assert_error(too_big, 400, '23514');
        const someone = await b.new_user();
        const foreign = await b.call('POST', '/rest/v1/review_settings', { token: someone.token, body: { user_id: a.id, new_cards_per_day: 1 } });
        assert_error(foreign, 403, '42501');
        assert.deepEqual(await rows(b, a, url), [{ new_cards_per_day: 7 }]);
        assert_error(await b.call('PATCH', '/rest/v1/words?english=eq.x', { token: a.token, body: { english: 'y' } }), 403, '42501');
    },

    'filters, order, ranges and bad requests': async (b) => {
        const a = await b.new_user();
        for (const english of ['alpha', 'Beta', 'gamma', 'delta']) await save(b, a, word(english, { level: english === 'gamma' ? '' : 'B1' }));
        const list = async (q) => (await rows(b, a, `/rest/v1/words?select=english&${q}`)).map((r) => r.english);
        assert.deepEqual(await list('order=english.asc'), ['Beta', 'alpha', 'delta', 'gamma']);
        assert.deepEqual(await list('order=english.desc&limit=2'), ['gamma', 'delta']);
        assert.deepEqual(await list('order=english.asc&offset=1&limit=2'), ['alpha', 'delta']);
        assert.deepEqual(await list('english=ilike.*ETA&order=english'), ['Beta']);
        assert.deepEqual(await list('english=like.*ETA&order=english'), []);
        assert.deepEqual(await list('english=like.B_ta&order=english'), ['Beta']);
        assert.deepEqual(await list('english=in.(alpha,gamma,zeta)&order=english'), ['alpha', 'gamma']);
        assert.deepEqual(await list('english=not.in.(alpha,gamma)&order=english'), ['Beta', 'delta']);
        assert.deepEqual(await list('level=eq.&order=english'), ['gamma']);
        assert.deepEqual(await list('english=neq.alpha&english=gte.delta&order=english'), ['delta', 'gamma']);
        assert.deepEqual(await list('order=created_at.desc,id.desc&limit=1'), ['delta']);
        const head = await b.call('HEAD', '/rest/v1/words?select=id', { token: a.token });
        assert.equal(head.status, 200);
        assert.equal(head.text, '');
        assert_error(await b.call('GET', '/rest/v1/words?nope=eq.1', { token: a.token }), 400, '42703');
        assert_error(await b.call('GET', '/rest/v1/words?id=eq.abc', { token: a.token }), 400, '22P02');
        assert_error(await b.call('GET', '/rest/v1/words?user_id=eq.abc', { token: a.token }), 400, '22P02');
        assert_error(await b.call('GET', '/rest/v1/words?id=zz.1', { token: a.token }), 400, 'PGRST100');
        assert_error(await b.call('POST', '/rest/v1/words', { token: a.token, body: { english: 'x', id: 5 } }), 400, '428C9');
        assert_error(await b.call('POST', '/rest/v1/words', { token: a.token, body: { english: 'x', colour: 'red' } }), 400, '42703');
        assert_error(await b.call('POST', '/rest/v1/words', { token: a.token, raw: '{"english":' }), 400, 'PGRST102');
        assert_error(await b.call('POST', '/rest/v1/words', { token: a.token, raw: '[]' }), 400, 'PGRST102');
    },

    'the web app\'s client calls work as written in dictionary.js and review.js': async (b) => {
        const a = await b.new_user();
        const supabase = b.client(a);
        const columns = 'id,english,turkish,example,level,category,language,word_type,notes,source,created_at';
        const added = await supabase.from('words').insert({ user_id: a.id, english: 'harbour', turkish: 'liman', source: 'manual' })
            .select(columns).single();
        assert.equal(added.error, null);
        assert.equal(added.data.english, 'harbour');
        const dup = await supabase.from('words').insert({ user_id: a.id, english: 'Harbour' }).select(columns).single();
        assert.equal(dup.error.code, '23505');
        const listed = await supabase.from('words').select(columns).eq('user_id', a.id).order('created_at', { ascending: false });
        assert.deepEqual(listed.data.map((w) => w.english), ['harbour']);
        const paged = await supabase.from('words').select('id,english').eq('user_id', a.id).order('id').range(0, 999);
        assert.equal(paged.data.length, 1);
        const none = await supabase.from('review_settings').select('new_cards_per_day').eq('user_id', a.id).maybeSingle();
        assert.equal(none.error, null);
        assert.equal(none.data, null);
        const upsert = await supabase.from('review_settings').upsert({ user_id: a.id, new_cards_per_day: 12 }, { onConflict: 'user_id' });
        assert.equal(upsert.error, null);
        const setting = await supabase.from('review_settings').select('new_cards_per_day').eq('user_id', a.id).maybeSingle();
        assert.deepEqual(setting.data, { new_cards_per_day: 12 });
        const logged = await supabase.from('review_log').insert(answer(added.data.id, '2030-01-01T00:00:00.000Z', { user_id: a.id }));
        assert.equal(logged.error, null);
        const firsts = await supabase.from('review_log').select('word_id').eq('user_id', a.id).eq('previous_state', 0)
            .gte('reviewed_at', '2029-12-31T00:00:00.000Z').order('id').range(0, 999);
        assert.deepEqual(firsts.data, [{ word_id: added.data.id }]);
        const removed = await supabase.from('words').delete().eq('id', added.data.id).select('id');
        assert.deepEqual(removed.data, [{ id: added.data.id }]);
    },
};

function run_cases(start) {
    let backend;
    let stop;
    before(async () => ({ backend, stop } = await start()));
    after(async () => stop?.());
    for (const [name, run] of Object.entries(CASES)) test(name, () => run(backend));
}

describe('PostgreSQL (backend stand-in)', () => {
    run_cases(async () => {
        const standin = await start_standin();
        return { backend: make_backend('postgres', standin.url, standin.anon_key, standin_user), stop: standin.stop };
    });
});

// Runs first of the local suites: a server started soon after another one
// waits for the port (see helpers.js).
describe('a damaged local dictionary file', () => {
    let data_home;
    let file;
    let server;
    const damaged = Buffer.from('Bu bir SQLite dosyası değil. '.repeat(300));
    before(async () => {
        data_home = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-localdict-damaged-'));
        fs.mkdirSync(path.join(data_home, 'Tolvaro'));
        file = path.join(data_home, 'Tolvaro', 'dictionary.sqlite3');
        fs.writeFileSync(file, damaged);
        server = await start_local_server({ env: { XDG_DATA_HOME: data_home } });
    });
    after(async () => {
        await server?.stop();
        fs.rmSync(data_home, { recursive: true, force: true });
    });

    test('is kept as it is; every request says in Turkish what is wrong and where', async () => {
        const session = await fetch(`${LOCAL_SERVER}/api/local-session`);
        assert.equal(session.status, 503);
        const reason = await session.json();
        assert.equal(reason.status, 'error');
        assert.ok(reason.message.includes(file), reason.message);
        assert.match(reason.message, /Sözlük dosyası bozuk/);
        const signup = await fetch(`${LOCAL_SERVER}/auth/v1/signup`, { method: 'POST', body: '{}' });
        assert.equal(signup.status, 503);
        assert.ok((await signup.json()).message.includes(file));
        await server.stop();
        assert.ok(fs.readFileSync(file).equals(damaged), 'the file changed');
        const beside = fs.readdirSync(path.dirname(file)).filter((n) => !/^dictionary\.sqlite3(-wal|-shm)?$/.test(n));
        assert.deepEqual(beside.filter((n) => !n.startsWith('logs')), []);
    });
});

describe('local dictionary (local server)', () => {
    let data_home;
    run_cases(async () => {
        data_home = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-localdict-'));
        const server = await start_local_server({ env: { XDG_DATA_HOME: data_home } });
        return {
            backend: make_backend('local', LOCAL_SERVER, 'local', local_user),
            stop: async () => {
                await server.stop();
                fs.rmSync(data_home, { recursive: true, force: true });
            },
        };
    });

    test('the default local user: one session for the engine and the web app', async () => {
        const first = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
        const second = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
        assert.equal(first.backend, 'local');
        assert.equal(first.access_token, second.access_token);
        assert.equal(first.user_id, second.user_id);
        const token = first.access_token;
        // At least 256 random bits behind the readable claims.
        assert.ok(Buffer.from(token.split('.')[2], 'base64url').length >= 32);
        const user = await fetch(`${LOCAL_SERVER}/auth/v1/user`, { headers: { Authorization: `Bearer ${token}` } });
        assert.equal((await user.json()).id, first.user_id);
        for (const [method, url] of [['GET', '/api/local-session'], ['GET', '/rest/v1/words'], ['POST', '/auth/v1/signup'], ['OPTIONS', '/rest/v1/words']]) {
            const foreign = await fetch(`${LOCAL_SERVER}${url}`, { method, headers: { Origin: 'http://evil.example', Authorization: `Bearer ${token}` } });
            assert.equal(foreign.status, 403, `${method} ${url}`);
        }
    });

    test('the engine\'s dictionary client saves into the local dictionary', async () => {
        // Pointed at the local server, with the local session pushed as the web app would.
        const local = await (await fetch(`${LOCAL_SERVER}/api/local-session`)).json();
        const push = await fetch(`${LOCAL_SERVER}/api/session`, {
            method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ access_token: local.access_token, user_id: local.user_id }),
        });
        assert.equal(push.status, 200);
        const save_word = (english) => promisify(execFile)(path.join(BUILD_DIR, 'bin', 'tolvaro-test-save-word'),
            [english, 'deniz feneri', 'The lighthouse shone.', 'B2', 'noun', 'İngilizce', 'noun'],
            { env: { ...process.env, SUPABASE_URL: LOCAL_SERVER, SUPABASE_ANON_KEY: 'local' } }).then((r) => r.stdout.trim(), (e) => e.stdout.trim());
        assert.equal(await save_word('Lighthouse'), 'saved');
        assert.equal(await save_word('LIGHTHOUSE'), 'duplicate');
        const res = await fetch(`${LOCAL_SERVER}/rest/v1/words?select=english,turkish,user_id`, { headers: { Authorization: `Bearer ${local.access_token}` } });
        assert.deepEqual(await res.json(), [{ english: 'Lighthouse', turkish: 'deniz feneri', user_id: local.user_id }]);
    });

    test('auth: refresh rotates, sign-out ends the session, e-mail sign-up is refused', async () => {
        const auth = auth_client(LOCAL_SERVER);
        const { data } = await auth.signInAnonymously();
        const refreshed = await auth.refreshSession();
        assert.equal(refreshed.error, null);
        assert.notEqual(refreshed.data.session.refresh_token, data.session.refresh_token);
        assert.equal(refreshed.data.user.id, data.user.id);
        const me = await auth.getUser();
        assert.equal(me.data.user.id, data.user.id);
        assert.equal((await auth.signOut()).error, null);
        const after_logout = await fetch(`${LOCAL_SERVER}/rest/v1/words`, { headers: { Authorization: `Bearer ${refreshed.data.session.access_token}` } });
        assert.equal(after_logout.status, 401);
        const email = await auth.signUp({ email: 'a@example.com', password: 'parola123' });
        assert.equal(email.error.code, 'email_provider_disabled');
    });

    test('a page on an allowed origin gets the preflight the backend client needs', async () => {
        const res = await fetch(`${LOCAL_SERVER}/rest/v1/words`, {
            method: 'OPTIONS',
            headers: { Origin: 'http://localhost:5000', 'Access-Control-Request-Method': 'PATCH', 'Access-Control-Request-Headers': 'authorization,apikey,prefer,content-type,x-client-info' },
        });
        assert.equal(res.status, 200);
        assert.equal(res.headers.get('access-control-allow-origin'), 'http://localhost:5000');
        assert.match(res.headers.get('access-control-allow-methods'), /PATCH/);
        for (const h of ['authorization', 'apikey', 'prefer', 'content-type', 'x-client-info']) {
            assert.match(res.headers.get('access-control-allow-headers'), new RegExp(h));
        }
    });
});
