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

describe('review scheduling state and log', () => {
    const owner = {};
    const other = {};
    const T0 = Date.parse('2026-03-02T09:00:00Z');
    const at = (minutes) => new Date(T0 + minutes * 60000).toISOString();

    // One answer's row; the resulting state is told apart by its due time and rating.
    function answer(word_id, minutes, rating, fields = {}) {
        return {
            word_id, rating, previous_state: 0, reviewed_at: at(minutes), due: at(minutes + 10 * rating),
            stability: rating, difficulty: 5, scheduled_days: 0, learning_steps: 1, reps: 1, lapses: 0, state: 1, ...fields,
        };
    }
    const log = (client, row) => client.query(
        `insert into public.review_log (${Object.keys(row).join(', ')}) values (${Object.keys(row).map((_, i) => `$${i + 1}`).join(', ')}) returning *`,
        Object.values(row));
    const state_of = async (word_id) => (await pool.query('select * from public.word_reviews where word_id = $1', [word_id])).rows[0];
    const log_of = async (word_id) => (await pool.query('select rating, reviewed_at from public.review_log where word_id = $1 order by id', [word_id])).rows;

    async function new_user(name) {
        const { rows } = await pool.query("insert into auth.users (email, encrypted_password) values ($1, 'x') returning id", [`${name}@example.com`]);
        return { id: rows[0].id };
    }
    async function new_word(user, english) {
        const { rows } = await as_user(user, (c) => insert(c, { english }));
        return rows[0].id;
    }

    before(async () => {
        Object.assign(owner, await new_user('review-owner'));
        Object.assign(other, await new_user('review-other'));
    });

    test("an answer stores its log row and becomes the word's state", async () => {
        const word = await new_word(owner, 'river');
        const { rows: [logged] } = await as_user(owner, (c) => log(c, answer(word, 0, 3)));
        assert.equal(logged.user_id, owner.id, 'user_id defaults to the signed-in user');
        const state = await state_of(word);
        assert.equal(state.user_id, owner.id);
        assert.equal(state.due.toISOString(), at(30));
        assert.equal(state.last_review.toISOString(), at(0));
        assert.deepEqual([state.stability, state.difficulty, state.reps, state.lapses, state.state, state.learning_steps], [3, 5, 1, 0, 1, 1]);
        const { rows } = await as_user(owner, (c) => c.query('select word_id from public.word_reviews'));
        assert.deepEqual(rows.map((r) => Number(r.word_id)), [Number(word)]);
    });

    test("another user's review rows are invisible and unwritable", async () => {
        const word = await new_word(owner, 'mountain');
        await as_user(owner, (c) => log(c, answer(word, 0, 3)));
        await as_user(owner, (c) => c.query('insert into public.review_settings (new_cards_per_day) values (7)'));
        const before_state = await state_of(word);
        const mine = await new_word(other, 'valley');

        for (const table of ['word_reviews', 'review_log', 'review_settings']) {
            const { rows } = await as_user(other, (c) => c.query(`select * from public.${table}`));
            assert.deepEqual(rows, [], `${table} shows nothing of another user`);
            await assert.rejects(as_user(null, (c) => c.query(`select * from public.${table}`)), { code: '42501' }, `${table} is closed to anonymous callers`);
        }
        const refused = [
            ['a log row on their word', (c) => log(c, answer(word, 5, 1))],
            ['a log row on their word in their name', (c) => log(c, { ...answer(word, 5, 1), user_id: owner.id })],
            ['a log row in their name on one of mine', (c) => log(c, { ...answer(mine, 5, 1), user_id: owner.id })],
            ['a state for their word', (c) => c.query(
                "insert into public.word_reviews (word_id, due, stability, difficulty, state) values ($1, now(), 1, 1, 1)", [word])],
            ['an upsert of their state', (c) => c.query(
                `insert into public.word_reviews (word_id, due, stability, difficulty, state) values ($1, now(), 1, 1, 1)
                 on conflict (word_id) do update set due = excluded.due`, [word])],
            ['moving my state onto their word', async (c) => {
                await log(c, answer(mine, 0, 3));
                await c.query('update public.word_reviews set word_id = $1 where word_id = $2', [word, mine]);
            }],
            ['changing a log row', (c) => c.query('update public.review_log set rating = 4')],
            ['deleting a log row', (c) => c.query('delete from public.review_log')],
            ['settings in their name', (c) => c.query('insert into public.review_settings (user_id, new_cards_per_day) values ($1, 1)', [owner.id])],
        ];
        for (const [what, fn] of refused) {
            await assert.rejects(as_user(other, fn), { code: '42501' }, what);
        }
        const untouched = [
            ['update', 'update public.word_reviews set due = now() where word_id = $1'],
            ['delete', 'delete from public.word_reviews where word_id = $1'],
        ];
        for (const [what, sql] of untouched) {
            const result = await as_user(other, (c) => c.query(sql, [word]));
            assert.equal(result.rowCount, 0, `${what} reaches no row of another user`);
        }
        const settings = await as_user(other, (c) => c.query('update public.review_settings set new_cards_per_day = 1'));
        assert.equal(settings.rowCount, 0);

        assert.deepEqual(await state_of(word), before_state);
        assert.equal((await log_of(word)).length, 1);
        assert.equal((await pool.query('select new_cards_per_day from public.review_settings where user_id = $1', [owner.id])).rows[0].new_cards_per_day, 7);
    });

    test('two answers to the same card: the later one wins and both are logged, however the writes meet', async () => {
        // [case, first write's answer minute, second write's answer minute, concurrent]
        const cases = [
            ['in order', 1, 2, false],
            ['the earlier answer arriving last', 2, 1, false],
            ['concurrent, the later answer waiting', 1, 2, true],
            ['concurrent, the earlier answer waiting', 2, 1, true],
        ];
        for (const [what, first_minute, second_minute, concurrent] of cases) {
            const word = await new_word(owner, `card ${what}`);
            const first = answer(word, first_minute, first_minute === 1 ? 1 : 4);
            const second = answer(word, second_minute, second_minute === 1 ? 1 : 4);
            if (!concurrent) {
                await as_user(owner, (c) => log(c, first));
                await as_user(owner, (c) => log(c, second));
            } else {
                const claims = JSON.stringify({ sub: owner.id, role: 'authenticated' });
                const [a, b] = [await pool.connect(), await pool.connect()];
                try {
                    for (const c of [a, b]) {
                        await c.query('begin');
                        await c.query('set local role authenticated');
                        await c.query("select set_config('request.jwt.claims', $1, true)", [claims]);
                    }
                    await log(a, first);
                    // The second upsert waits on the first one's row until it commits.
                    const pending = log(b, second);
                    await new Promise((resolve) => setTimeout(resolve, 200));
                    await a.query('commit');
                    await pending;
                    await b.query('commit');
                } finally {
                    await a.query('rollback').catch(() => {});
                    await b.query('rollback').catch(() => {});
                    a.release();
                    b.release();
                }
            }
            const state = await state_of(word);
            assert.equal(state.last_review.toISOString(), at(2), what);
            assert.equal(state.due.toISOString(), at(2 + 40), `${what}: the whole state is the later answer's`);
            assert.equal(state.stability, 4, what);
            assert.deepEqual((await log_of(word)).map((r) => [r.rating, r.reviewed_at.toISOString()]).sort(),
                [[1, at(1)], [4, at(2)]], `${what}: both answers logged`);
        }
    });

    test('deleting a word removes its review state and its log', async () => {
        const word = await new_word(owner, 'forest');
        const kept = await new_word(owner, 'lake');
        await as_user(owner, (c) => log(c, answer(word, 0, 3)));
        await as_user(owner, (c) => log(c, answer(word, 5, 2)));
        await as_user(owner, (c) => log(c, answer(kept, 0, 3)));
        const deleted = await as_user(owner, (c) => c.query('delete from public.words where id = $1', [word]));
        assert.equal(deleted.rowCount, 1);
        assert.equal(await state_of(word), undefined);
        assert.deepEqual(await log_of(word), []);
        assert.ok(await state_of(kept));
        assert.equal((await log_of(kept)).length, 1);
    });

    test('settings: no row means the default, a user keeps one row of their own', async () => {
        const user = await new_user('review-settings');
        const read = () => as_user(user, (c) => c.query('select new_cards_per_day from public.review_settings'));
        assert.deepEqual((await read()).rows, []);
        const upsert = (n) => as_user(user, (c) => c.query(`insert into public.review_settings (new_cards_per_day) values ($1)
            on conflict (user_id) do update set new_cards_per_day = excluded.new_cards_per_day`, [n]));
        await upsert(0);
        await upsert(35);
        assert.deepEqual((await read()).rows, [{ new_cards_per_day: 35 }]);
        await assert.rejects(upsert(-1), { code: '23514' });
        const { rows } = await pool.query("select column_default from information_schema.columns where table_name = 'review_settings' and column_name = 'new_cards_per_day'");
        assert.equal(rows[0].column_default, '20');
    });
});

test('applying the schema again changes neither definitions nor data', async () => {
    const snapshot = async () => (await pool.query(`select json_build_object(
        'columns', (select json_agg(json_build_array(table_schema, table_name, column_name, data_type, column_default, is_nullable)
            order by table_schema, table_name, ordinal_position) from information_schema.columns where table_schema in ('public', 'tolvaro_private')),
        'constraints', (select json_agg(json_build_array(conrelid::regclass::text, conname, pg_get_constraintdef(oid)) order by conrelid::regclass::text, conname)
            from pg_constraint where connamespace in ('public'::regnamespace, 'tolvaro_private'::regnamespace)),
        'indexes', (select json_agg(json_build_array(tablename, indexname, indexdef) order by tablename, indexname) from pg_indexes
            where schemaname in ('public', 'tolvaro_private')),
        'policies', (select json_agg(json_build_array(tablename, policyname, cmd, roles::text, qual, with_check) order by tablename, policyname)
            from pg_policies where schemaname = 'public'),
        'rls', (select json_agg(json_build_array(relname, relrowsecurity, relacl::text) order by relname) from pg_class
            where relnamespace in ('public'::regnamespace, 'tolvaro_private'::regnamespace) and relkind = 'r'),
        'triggers', (select json_agg(json_build_array(tgrelid::regclass::text, tgname, pg_get_triggerdef(oid)) order by tgrelid::regclass::text, tgname)
            from pg_trigger where not tgisinternal),
        'functions', (select json_agg(json_build_array(oid::regprocedure::text, pg_get_functiondef(oid), proacl::text) order by oid::regprocedure::text)
            from pg_proc where pronamespace = 'tolvaro_private'::regnamespace),
        'data', json_build_array(
            (select json_agg(w order by id) from public.words w),
            (select json_agg(r order by word_id) from public.word_reviews r),
            (select json_agg(l order by id) from public.review_log l),
            (select json_agg(s order by user_id) from public.review_settings s),
            (select json_agg(s order by name) from tolvaro_private.settings s))
    ) as s`)).rows[0].s;
    const first = await snapshot();
    assert.ok(first.data[1]?.length > 0 && first.data[2]?.length > 0, 'there is review data to keep');
    const client = await pool.connect();
    try {
        await apply_schema(client);
    } finally {
        client.release();
    }
    assert.deepEqual(await snapshot(), first);
});
