'use strict';
// The local dictionary through the local server against the backend stand-in
// on PostgreSQL, in the same run: saving one word (the web app's insert with
// the saved row back) and listing 5,000 words (the web app's dictionary load),
// ROUNDS rounds each, the two backends taking turns. Each client talks as the
// browser would: the local server answers one request per connection, the
// stand-in keeps connections alive.
// Usage: node bench/localdict/bench.js [build-dir] [rounds]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

process.env.TOLVARO_BUILD_DIR = path.resolve(process.argv[2] || process.env.TOLVARO_BUILD_DIR || path.join(__dirname, '..', '..', 'build'));
const { LOCAL_SERVER, start_local_server, start_standin } = require('../../tests/webapp/helpers');

const ROUNDS = Number(process.argv[3] || 200);
const WARM_UP = 10;
const LIST_SIZE = 5000;
const BATCH = 1000;
const COLUMNS = 'id,english,turkish,example,level,category,language,word_type,notes,source,created_at';

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(samples) {
    const s = [...samples].sort((a, b) => a - b);
    return { min: s[0], p10: percentile(s, 10), p50: percentile(s, 50), p90: percentile(s, 90), p99: percentile(s, 99), max: s[s.length - 1] };
}

function fmt(x) {
    return x.toFixed(2);
}

function backend(base, apikey, token, user_id) {
    const headers = { apikey, Authorization: `Bearer ${token}` };
    return {
        async save(english) {
            const res = await fetch(`${base}/rest/v1/words?select=${COLUMNS}`, {
                method: 'POST',
                headers: { ...headers, 'Content-Type': 'application/json', Prefer: 'return=representation', Accept: 'application/vnd.pgrst.object+json' },
                body: JSON.stringify({ user_id, english, turkish: 'çeviri', level: 'B1', language: 'İngilizce', source: 'manual' }),
            });
            const text = await res.text();
            if (res.status !== 201) throw new Error(`save: ${res.status} ${text}`);
        },
        async fill(count) {
            for (let done = 0; done < count; done += BATCH) {
                const rows = Array.from({ length: Math.min(BATCH, count - done) }, (_, i) => ({
                    user_id, english: `list-word-${done + i}`, turkish: 'kelime', example: 'An example sentence for the word.', level: 'B2',
                    language: 'İngilizce', source: 'manual',
                }));
                const res = await fetch(`${base}/rest/v1/words`, {
                    method: 'POST', headers: { ...headers, 'Content-Type': 'application/json', Prefer: 'return=minimal' }, body: JSON.stringify(rows),
                });
                if (res.status !== 201) throw new Error(`fill: ${res.status} ${await res.text()}`);
            }
        },
        async list(expected) {
            const res = await fetch(`${base}/rest/v1/words?select=${COLUMNS}&user_id=eq.${user_id}&order=created_at.desc`, { headers });
            const rows = await res.json();
            if (res.status !== 200 || rows.length !== expected) throw new Error(`list: ${res.status} ${rows.length} rows`);
        },
    };
}

async function timed(fn) {
    const start = process.hrtime.bigint();
    await fn();
    return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
    const load_before = os.loadavg();
    const data_home = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-bench-localdict-'));
    const server = await start_local_server({ env: { XDG_DATA_HOME: data_home } });
    const standin = await start_standin();
    try {
        const signup = await (await fetch(`${LOCAL_SERVER}/auth/v1/signup`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })).json();
        const local = { saver: backend(LOCAL_SERVER, 'local', signup.access_token, signup.user.id) };
        const pg_user = await (await fetch(`${standin.url}/auth/v1/signup`, {
            method: 'POST', headers: { apikey: standin.anon_key, 'Content-Type': 'application/json' },
            body: JSON.stringify({ email: 'bench@example.com', password: 'parola123' }),
        })).json();
        const pg = { saver: backend(standin.url, standin.anon_key, pg_user.access_token, pg_user.user.id) };

        // A second user per backend holds the 5,000 words to list.
        const lister_local = await (await fetch(`${LOCAL_SERVER}/auth/v1/signup`, { method: 'POST', body: '{}' })).json();
        local.lister = backend(LOCAL_SERVER, 'local', lister_local.access_token, lister_local.user.id);
        const lister_pg = await (await fetch(`${standin.url}/auth/v1/signup`, {
            method: 'POST', headers: { apikey: standin.anon_key, 'Content-Type': 'application/json' },
            body: JSON.stringify({ email: 'lister@example.com', password: 'parola123' }),
        })).json();
        pg.lister = backend(standin.url, standin.anon_key, lister_pg.access_token, lister_pg.user.id);
        await local.lister.fill(LIST_SIZE);
        await pg.lister.fill(LIST_SIZE);

        const samples = { local_save: [], pg_save: [], local_list: [], pg_list: [] };
        let n = 0;
        for (let round = -WARM_UP; round < ROUNDS; ++round) {
            // Alternate which backend goes first, so neither always runs warm.
            const order = round % 2 === 0 ? ['local', 'pg'] : ['pg', 'local'];
            for (const name of order) {
                const b = name === 'local' ? local : pg;
                const save_ms = await timed(() => b.saver.save(`bench-word-${n++}`));
                const list_ms = await timed(() => b.lister.list(LIST_SIZE));
                if (round >= 0) {
                    samples[`${name}_save`].push(save_ms);
                    samples[`${name}_list`].push(list_ms);
                }
            }
        }
        const load_after = os.loadavg();
        console.log(`rounds=${ROUNDS} warm_up=${WARM_UP} list_size=${LIST_SIZE} cpus=${os.cpus().length}`);
        console.log(`load_avg_before=${load_before.map((x) => x.toFixed(2)).join(',')} load_avg_after=${load_after.map((x) => x.toFixed(2)).join(',')}`);
        const stats = {};
        for (const [name, values] of Object.entries(samples)) {
            stats[name] = summary(values);
            const s = stats[name];
            console.log(`${name.padEnd(11)} ms: min ${fmt(s.min)} p10 ${fmt(s.p10)} p50 ${fmt(s.p50)} p90 ${fmt(s.p90)} p99 ${fmt(s.p99)} max ${fmt(s.max)}`);
        }
        console.log(`local_save_p50_ms=${fmt(stats.local_save.p50)} local_save_p99_ms=${fmt(stats.local_save.p99)} ` +
            `local_list5000_ms=${fmt(stats.local_list.p50)} pg_save_p50_ms=${fmt(stats.pg_save.p50)} pg_list5000_ms=${fmt(stats.pg_list.p50)}`);
    } finally {
        await standin.stop();
        await server.stop();
        fs.rmSync(data_home, { recursive: true, force: true });
    }
}

main().catch((err) => {
    console.error(err);
    process.exit(1);
});
