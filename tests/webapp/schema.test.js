'use strict';
// The backend schema on a real PostgreSQL server: row-level security, the
// case-insensitive uniqueness rule and the daily capture limit.

const { after, before, describe, test } = require('node:test');
const assert = require('node:assert/strict');
const pg = require('pg');
const { start_cluster, apply_schema } = require('../../backend/standin/cluster');

let cluster;
let pool;
const users = {};

// Runs fn(client) in one transaction as the signed-in user (or anonymous),
// the way the backend's REST layer does.
async function as_user(user, fn) {
    const client = await pool.connect();
    try {
        await client.query('begin');
        await client.query(user ? 'set local role authenticated' : 'set local role anon');
        const claims = user ? { sub: user.id, role: 'authenticated' } : { role: 'anon' };
        await client.query("select set_config('request.jwt.claims', $1, true)", [JSON.stringify(claims)]);
        const result = await fn(client);
        await client.query('commit');
        return result;
    } catch (err) {
        await client.query('rollback').catch(() => {});
        throw err;
    } finally {
        client.release();
    }
}

function insert(client, row) {
    const keys = Object.keys(row);
    return client.query(
        `insert into public.words (${keys.join(', ')}) values (${keys.map((_, i) => `$${i + 1}`).join(', ')}) returning *`,
        Object.values(row));
}

async function set_limit(value) {
    await pool.query("update tolvaro_private.settings set value = $1 where name = 'daily_capture_limit'", [String(value)]);
}

before(async () => {
    cluster = await start_cluster();
    pool = new pg.Pool({ ...cluster.connection, max: 6 });
    pool.on('error', () => {}); // idle connections end when the cluster stops
    const client = await pool.connect();
    await apply_schema(client);
    await apply_schema(client); // applying twice must be harmless
    client.release();
    for (const name of ['a', 'b', 'c', 'd']) {
        const { rows } = await pool.query("insert into auth.users (email, encrypted_password) values ($1, 'x') returning id", [`${name}@example.com`]);
        users[name] = { id: rows[0].id };
    }
});

after(async () => {
    await pool?.end();
    await cluster?.stop();
});

describe('row-level security', () => {
    before(async () => {
        await as_user(users.a, (c) => insert(c, { user_id: users.a.id, english: 'apple', turkish: 'elma' }));
        await as_user(users.b, (c) => insert(c, { user_id: users.b.id, english: 'book', turkish: 'kitap' }));
    });

    test('a user reads only their own rows', async () => {
        const { rows } = await as_user(users.a, (c) => c.query('select english from public.words'));
        assert.deepEqual(rows.map((r) => r.english), ['apple']);
        const filtered = await as_user(users.a, (c) => c.query('select english from public.words where user_id = $1', [users.b.id]));
        assert.equal(filtered.rows.length, 0);
    });

    test('a user cannot insert a row for someone else', async () => {
        await assert.rejects(
            as_user(users.a, (c) => insert(c, { user_id: users.b.id, english: 'stolen' })),
            (err) => err.code === '42501' && /row-level security/.test(err.message));
    });

    test('user_id defaults to the signed-in user', async () => {
        const { rows } = await as_user(users.a, (c) => insert(c, { english: 'pear' }));
        assert.equal(rows[0].user_id, users.a.id);
    });

    test("a user's delete never reaches another user's rows", async () => {
        const result = await as_user(users.a, (c) => c.query('delete from public.words where user_id = $1', [users.b.id]));
        assert.equal(result.rowCount, 0);
        const everything = await as_user(users.a, (c) => c.query('delete from public.words'));
        assert.equal(everything.rowCount, 2); // apple and pear
        const { rows } = await pool.query('select english from public.words where user_id = $1', [users.b.id]);
        assert.deepEqual(rows.map((r) => r.english), ['book']);
    });

    test('anonymous callers and updates are refused', async () => {
        await assert.rejects(as_user(null, (c) => c.query('select * from public.words')), { code: '42501' });
        await assert.rejects(as_user(null, (c) => insert(c, { user_id: users.b.id, english: 'anon' })), { code: '42501' });
        await assert.rejects(as_user(users.b, (c) => c.query("update public.words set turkish = 'x'")), { code: '42501' });
    });

    test('settings are out of reach of clients', async () => {
        await assert.rejects(as_user(users.a, (c) => c.query('select * from tolvaro_private.settings')), { code: '42501' });
    });
});

describe('uniqueness per user and lower-cased word', () => {
    test('the same word in another letter case is a unique violation', async () => {
        await as_user(users.c, (c) => insert(c, { english: 'Hello' }));
        for (const word of ['Hello', 'hello', 'HELLO']) {
            await assert.rejects(as_user(users.c, (c) => insert(c, { english: word })), { code: '23505' });
        }
    });

    test('another user may save the same word', async () => {
        await as_user(users.d, (c) => insert(c, { english: 'hello' }));
    });

    test('an empty word is refused', async () => {
        await assert.rejects(as_user(users.c, (c) => insert(c, { english: '  ' })), { code: '23514' });
    });
});

describe('daily capture limit', () => {
    const capture = (user, english) => as_user(user, (c) => insert(c, { english, source: 'capture' }));

    test('the insert over the limit is refused with daily_capture_limit_exceeded', async () => {
        await set_limit(3);
        await pool.query('delete from public.words where user_id = $1', [users.c.id]);
        for (const w of ['one', 'two', 'three']) await capture(users.c, w);
        await assert.rejects(capture(users.c, 'four'),
            (err) => err.code === 'P0001' && err.message.includes('daily_capture_limit_exceeded'));
        // Words added by hand and other users' captures do not count.
        await as_user(users.c, (c) => insert(c, { english: 'manual', source: 'manual' }));
        await capture(users.d, 'four');
    });

    test("yesterday's captures do not count, and clients cannot back-date rows", async () => {
        await set_limit(2);
        await pool.query('delete from public.words where user_id = $1', [users.d.id]);
        const { rows } = await as_user(users.d, (c) => insert(c, { english: 'old', source: 'capture', created_at: '2000-01-01T00:00:00Z' }));
        assert.ok(Date.now() - new Date(rows[0].created_at).getTime() < 60000, 'creation time is the server time');
        await capture(users.d, 'today');
        await assert.rejects(capture(users.d, 'third'), /daily_capture_limit_exceeded/);
        await pool.query("update public.words set created_at = now() - interval '1 day 1 hour' where user_id = $1", [users.d.id]);
        await capture(users.d, 'third');
    });

    test('two concurrent captures at the last free place: exactly one succeeds', async () => {
        await set_limit(1);
        const { rows } = await pool.query("insert into auth.users (email, encrypted_password) values ('e@example.com', 'x') returning id");
        const claims = JSON.stringify({ sub: rows[0].id, role: 'authenticated' });
        const [first, second] = [await pool.connect(), await pool.connect()];
        try {
            for (const c of [first, second]) {
                await c.query('begin');
                await c.query('set local role authenticated');
                await c.query("select set_config('request.jwt.claims', $1, true)", [claims]);
            }
            // The first insert is not committed yet when the second one starts.
            await first.query("insert into public.words (english, source) values ('left', 'capture')");
            const pending = second.query("insert into public.words (english, source) values ('right', 'capture')")
                .then(() => null, (err) => err);
            await new Promise((resolve) => setTimeout(resolve, 300));
            await first.query('commit');
            const err = await pending;
            assert.ok(err, 'the second capture must be refused');
            assert.match(err.message, /daily_capture_limit_exceeded/);
        } finally {
            await second.query('rollback').catch(() => {});
            first.release();
            second.release();
        }
    });
});
