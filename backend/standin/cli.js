#!/usr/bin/env node
'use strict';
// Starts the backend stand-in on 127.0.0.1 and prints one JSON line with its
// address, public key and test users; runs until SIGINT or SIGTERM.

const crypto = require('node:crypto');
const { parseArgs } = require('node:util');
const pg = require('pg');
const { start_cluster, apply_schema } = require('./cluster');
const { Standin, create_user } = require('./server');

const USAGE = `usage: node backend/standin/cli.js [options]
  --port N                  listen on 127.0.0.1:N (default: a free port)
  --database-url URL        use this PostgreSQL database instead of a private cluster
  --no-schema               with --database-url: do not apply the schema files
  --user EMAIL:PASSWORD     create this user (repeatable)
  --jwt-secret TEXT         secret for signing tokens (default: random)
  --jwt-expiry SECONDS      access-token lifetime (default 3600)
  --daily-capture-limit N   words with source "capture" per user and day (default 50)
  --verbose                 log requests and PostgreSQL output to stderr`;

function fail(message) {
    process.stderr.write(`${message}\n${USAGE}\n`);
    process.exit(2);
}

async function main() {
    let opts;
    try {
        opts = parseArgs({
            options: {
                port: { type: 'string', default: '0' },
                'database-url': { type: 'string' },
                'no-schema': { type: 'boolean', default: false },
                user: { type: 'string', multiple: true, default: [] },
                'jwt-secret': { type: 'string' },
                'jwt-expiry': { type: 'string', default: '3600' },
                'daily-capture-limit': { type: 'string' },
                verbose: { type: 'boolean', default: false },
                help: { type: 'boolean', default: false },
            },
        }).values;
    } catch (err) {
        fail(err.message);
    }
    if (opts.help) {
        process.stdout.write(`${USAGE}\n`);
        return;
    }
    const port = Number(opts.port);
    const expiry = Number(opts['jwt-expiry']);
    if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad --port: ${opts.port}`);
    if (!Number.isInteger(expiry) || expiry < 1) fail(`bad --jwt-expiry: ${opts['jwt-expiry']}`);
    const limit = opts['daily-capture-limit'];
    if (limit !== undefined && !/^\d+$/.test(limit)) fail(`bad --daily-capture-limit: ${limit}`);
    const users = opts.user.map((entry) => {
        const colon = entry.indexOf(':');
        if (colon <= 0) fail(`bad --user (want EMAIL:PASSWORD): ${entry}`);
        return { email: entry.slice(0, colon), password: entry.slice(colon + 1) };
    });
    const log = opts.verbose ? (line) => process.stderr.write(`${line}\n`) : () => {};

    let cluster = null;
    let pool = null;
    let standin = null;
    let stopping = null;
    const stop = (code) => {
        if (!stopping) {
            stopping = (async () => {
                if (standin) await standin.close().catch(() => {});
                if (pool) await pool.end().catch(() => {});
                if (cluster) await cluster.stop().catch(() => {});
                process.exit(code);
            })();
        }
        return stopping;
    };
    process.on('SIGINT', () => stop(0));
    process.on('SIGTERM', () => stop(0));

    try {
        let database_url = opts['database-url'];
        if (!database_url) {
            cluster = await start_cluster({ log });
            database_url = cluster.database_url;
        }
        pool = new pg.Pool(cluster ? { ...cluster.connection, max: 8 } : { connectionString: database_url, max: 8 });
        pool.on('error', (err) => log(`idle database connection failed: ${err.message}`));
        if (cluster || !opts['no-schema']) {
            const client = await pool.connect();
            try {
                await apply_schema(client);
            } finally {
                client.release();
            }
        }
        if (limit !== undefined) {
            await pool.query("update tolvaro_private.settings set value = $1 where name = 'daily_capture_limit'", [limit]);
        }
        const created = [];
        for (const u of users) {
            const row = await create_user(pool, u.email, u.password);
            created.push({ email: row.email, id: row.id });
        }
        standin = new Standin({ pool, jwt_secret: opts['jwt-secret'] || crypto.randomBytes(32).toString('hex'), jwt_expiry: expiry, log });
        if (opts.verbose) {
            standin.server.on('request', (req) => log(`${req.method} ${req.url}`));
        }
        const bound = await standin.listen(port);
        process.stdout.write(`${JSON.stringify({
            port: bound, url: `http://127.0.0.1:${bound}`, anon_key: standin.anon_key, users: created, database_url,
        })}\n`);
    } catch (err) {
        process.stderr.write(`stand-in failed to start: ${err.message}\n`);
        await stop(1);
    }
}

main();
