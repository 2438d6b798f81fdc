'use strict';
// A private, throw-away PostgreSQL cluster: created in a fresh temp folder,
// reachable only through a Unix socket in that folder, removed on stop().

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const pg = require('pg');

const PG_BIN_DIRS = ['/usr/lib/postgresql/15/bin', '/usr/lib/postgresql/16/bin', '/usr/lib/postgresql/17/bin'];
const START_TIMEOUT_MS = 60000;
const STOP_TIMEOUT_MS = 20000;
const SCHEMA_FILES = [path.join(__dirname, 'auth.sql'), path.join(__dirname, '..', 'schema.sql')];

function pg_bin(name) {
    const dir = process.env.TOLVARO_PG_BIN || PG_BIN_DIRS.find((d) => fs.existsSync(path.join(d, name)));
    if (!dir) throw new Error(`PostgreSQL program ${name} not found (set TOLVARO_PG_BIN)`);
    return path.join(dir, name);
}

const IS_ROOT = typeof process.getuid === 'function' && process.getuid() === 0;

// initdb and postgres refuse to run as root, so root runs them as the
// `postgres` account; spawned directly (no su wrapper) so signals reach them.
function cluster_owner() {
    if (!IS_ROOT) return {};
    const id = (flag) => Number(execFileSync('id', [flag, 'postgres'], { encoding: 'utf8' }).trim());
    return { uid: id('-u'), gid: id('-g') };
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function start_cluster({ log = () => {} } = {}) {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-pg-'));
    const data_dir = path.join(root, 'data');
    const socket_dir = path.join(root, 'sock');
    fs.mkdirSync(socket_dir);
    const owner = cluster_owner();
    if (IS_ROOT) {
        fs.chownSync(root, owner.uid, owner.gid);
        fs.chownSync(socket_dir, owner.uid, owner.gid);
    }

    const remove_root = () => fs.rmSync(root, { recursive: true, force: true });
    let server = null;
    try {
        const env = { ...process.env, HOME: root };
        execFileSync(pg_bin('initdb'), [
            '-D', data_dir, '-U', 'postgres', '-A', 'trust', '-E', 'UTF8', '--locale=C.UTF-8', '--no-sync',
        ], { ...owner, env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'] });

        // No TCP listener: the socket folder is private to this cluster.
        server = spawn(pg_bin('postgres'), [
            '-D', data_dir, '-k', socket_dir, '-c', 'listen_addresses=',
            '-c', 'fsync=off', '-c', 'synchronous_commit=off', '-c', 'full_page_writes=off',
        ], { ...owner, env, cwd: root, stdio: ['ignore', 'ignore', 'pipe'] });
        let server_log = '';
        server.stderr.on('data', (chunk) => {
            server_log = (server_log + chunk).slice(-8000);
            log(String(chunk).trimEnd());
        });
        const exited = new Promise((resolve) => server.once('exit', resolve));

        const connection = { host: socket_dir, port: 5432, user: 'postgres', database: 'postgres' };
        const deadline = Date.now() + START_TIMEOUT_MS;
        for (;;) {
            if (server.exitCode !== null) throw new Error(`postgres ended during start-up:\n${server_log}`);
            const client = new pg.Client(connection);
            try {
                await client.connect();
                await client.end();
                break;
            } catch (err) {
                await client.end().catch(() => {});
                if (Date.now() > deadline) throw new Error(`postgres did not accept connections: ${err.message}\n${server_log}`);
                await sleep(100);
            }
        }

        let stopped = null;
        const stop = () => {
            if (!stopped) {
                stopped = (async () => {
                    if (server.exitCode === null && server.signalCode === null) {
                        server.kill('SIGINT'); // fast shutdown: ends open sessions
                        const timer = setTimeout(() => server.kill('SIGKILL'), STOP_TIMEOUT_MS);
                        await exited;
                        clearTimeout(timer);
                    }
                    remove_root();
                })();
            }
            return stopped;
        };
        return { connection, database_url: `postgresql://postgres@localhost/postgres?host=${encodeURIComponent(socket_dir)}`, stop };
    } catch (err) {
        if (server && server.exitCode === null) server.kill('SIGKILL');
        remove_root();
        throw err;
    }
}

// Creates the auth stand-in and the words schema in the connected database.
async function apply_schema(client) {
    for (const file of SCHEMA_FILES) {
        await client.query(fs.readFileSync(file, 'utf8'));
    }
}

module.exports = { start_cluster, apply_schema, SCHEMA_FILES };
