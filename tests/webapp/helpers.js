'use strict';
// Test helpers: the backend stand-in and the local server as child
// processes, a plain static server for a foreign origin, headless Chromium,
// screenshots, and polling.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const REPO = path.resolve(__dirname, '..', '..');
const BUILD_DIR = process.env.TOLVARO_BUILD_DIR || path.join(REPO, 'build');
const LOCAL_SERVER = 'http://127.0.0.1:5000';
const SHOTS = path.join(BUILD_DIR, 'Testing', 'webapp-screenshots');
const UI_TIMEOUT = 20000;
const CHROMIUM = process.env.TOLVARO_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];

function launch_browser() {
    // Loaded here so that suites without a browser do not need the driver.
    const { chromium } = require('playwright-core');
    return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

async function shot(page, name) {
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

async function wait_until(what, fn, { timeout_ms = 30000, interval_ms = 100 } = {}) {
    const deadline = Date.now() + timeout_ms;
    let last;
    for (;;) {
        try {
            last = await fn();
            if (last) return last;
        } catch (err) {
            last = err;
        }
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last && last.message ? last.message : JSON.stringify(last)})`);
        await sleep(interval_ms);
    }
}

// A child in its own process group, ended with all it started.
function spawn_group(command, args, options) {
    const child = spawn(command, args, { ...options, detached: true });
    let exited = child.exitCode !== null;
    const on_exit = new Promise((resolve) => child.once('exit', () => { exited = true; resolve(); }));
    const stop = async () => {
        if (exited) return;
        try { process.kill(-child.pid, 'SIGTERM'); } catch { /* already gone */ }
        const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 15000);
        await on_exit;
        clearTimeout(timer);
    };
    return { child, stop, on_exit };
}

// Starts backend/standin/cli.js; resolves with its start line and stop().
async function start_standin(args = []) {
    const { child, stop, on_exit } = spawn_group(process.execPath, [path.join(REPO, 'backend', 'standin', 'cli.js'), ...args],
        { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-8000); });
    const lines = readline.createInterface({ input: child.stdout });
    let timer;
    const first = await Promise.race([
        new Promise((resolve) => lines.once('line', resolve)),
        on_exit.then(() => null),
        new Promise((resolve) => { timer = setTimeout(() => resolve(null), 90000); }),
    ]);
    clearTimeout(timer);
    if (!first) {
        await stop();
        throw new Error(`backend stand-in did not start:\n${stderr}`);
    }
    return { ...JSON.parse(first), stop, stderr: () => stderr };
}

// A signed-in user's access token from the stand-in's password grant.
async function password_token(standin, user) {
    const res = await fetch(`${standin.url}/auth/v1/token?grant_type=password`, {
        method: 'POST', headers: { apikey: standin.anon_key, 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: user.email, password: user.password }),
    });
    if (!res.ok) throw new Error(`sign-in of ${user.email} failed: ${res.status} ${await res.text()}`);
    return (await res.json()).access_token;
}

// A user-data folder of its own: where the local server keeps the dictionary
// and the choice of its place.
function fresh_data_home() {
    return fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-data-'));
}

// The server's environment for the cloud project of the stand-in (the
// deployment's default, as the build's settings would give it), or for none.
const cloud_env = (standin) => ({ SUPABASE_URL: standin.url, SUPABASE_ANON_KEY: standin.anon_key });
const local_env = () => ({ SUPABASE_URL: undefined, SUPABASE_ANON_KEY: undefined });

// The real local server: <build>/bin/tolvaro with no flag, on port 5000, with
// `env` over the test's environment (undefined removes a variable) and its
// user data in `data_home` (a fresh folder, removed at stop, unless given). A server of an
// earlier test may still be ending: the new one then finds the port held and
// exits at once, and this tries again until the port is free.
async function start_local_server({ env = {}, data_home, timeout_ms = 150000 } = {}) {
    const own_data = !data_home;
    data_home ||= fresh_data_home();
    const exe = path.join(BUILD_DIR, 'bin', 'tolvaro');
    if (!fs.existsSync(exe)) throw new Error(`${exe} is missing: build the project first`);
    const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaro-cwd-'));
    const child_env = { ...process.env, TOLVARO_NO_AUTOBROWSER: '1', XDG_DATA_HOME: data_home, ...env };
    for (const [key, value] of Object.entries(child_env)) if (value === undefined) delete child_env[key];
    const deadline = Date.now() + timeout_ms;
    for (;;) {
        const { child, stop, on_exit } = spawn_group(exe, [], { cwd, env: child_env, stdio: ['ignore', 'pipe', 'pipe'] });
        let output = '';
        child.stdout.on('data', (d) => { output += d; });
        child.stderr.on('data', (d) => { output += d; });
        let ended = false;
        on_exit.then(() => { ended = true; });
        try {
            // The page itself: the API may answer an error (a damaged dictionary file) and still serve.
            await wait_until('the local server on port 5000', async () => {
                if (ended) return true;
                return (await fetch(`${LOCAL_SERVER}/`, { signal: AbortSignal.timeout(2000) })).ok;
            }, { timeout_ms: 30000 });
        } catch (err) {
            await stop();
            throw new Error(`${err.message}\n${output}`);
        }
        await sleep(300); // a server that lost the bind exits at once
        if (!ended) {
            const stop_and_clean = async () => {
                await stop();
                if (own_data) fs.rmSync(data_home, { recursive: true, force: true });
            };
            return { stop: stop_and_clean, output: () => output, data_home };
        }
        if (Date.now() > deadline) throw new Error(`the local server could not bind port 5000:\n${output}`);
        await sleep(1000);
    }
}

async function get_session() {
    const res = await fetch(`${LOCAL_SERVER}/api/session`, { signal: AbortSignal.timeout(5000) });
    return res.json();
}

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.png': 'image/png' };

// A plain static server of the staged app root, for pages from another origin.
function start_static_server(root = BUILD_DIR) {
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://x');
        let rel = decodeURIComponent(url.pathname);
        if (rel === '/') rel = '/index.html';
        const top = rel.split('/')[1];
        const file = path.join(root, top === 'shared' || top === 'assets' ? '' : 'web-app', path.normalize(rel));
        if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
    })));
}

module.exports = {
    BUILD_DIR, LOCAL_SERVER, REPO, UI_TIMEOUT, cloud_env, fresh_data_home, get_session, launch_browser, local_env, password_token, shot,
    sleep, start_local_server, start_standin, start_static_server, wait_until,
};
