// The desktop program's local HTTP API on this machine: the dictionary's
// place (this computer or a cloud project), the local dictionary's session,
// session hand-over, engine launch and a reachability probe.

const LOCAL_SERVER = 'http://127.0.0.1:5000';
const LOCAL_ORIGINS = ['http://127.0.0.1:5000', 'http://localhost:5000'];
export const PROTOCOL_LINK = 'tolvaro://launch';
const PROBE_TIMEOUT_MS = 2500;
const PUSH_TIMEOUT_MS = 4000;
const LAUNCH_TIMEOUT_MS = 10000;
const BACKEND_READ_TIMEOUT_MS = 5000;
// The server proves the project with requests of its own before it answers.
const BACKEND_SET_TIMEOUT_MS = 30000;
const MAX_MESSAGE_CHARS = 500;

// Served by the local server itself: same origin. Served elsewhere: that
// origin must be allowed by the local server's settings.
export const LOCAL_API = LOCAL_ORIGINS.includes(window.location.origin) ? window.location.origin : LOCAL_SERVER;

function post_json(path, payload, timeout_ms) {
    return fetch(`${LOCAL_API}${path}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(payload),
        cache: 'no-store',
        signal: AbortSignal.timeout(timeout_ms),
    });
}

async function json_of(res) {
    try {
        return await res.json();
    } catch {
        return null; // an answer without JSON still tells the status
    }
}

function message_of(data) {
    return typeof data?.message === 'string' ? data.message.slice(0, MAX_MESSAGE_CHARS) : '';
}

function valid_choice(data) {
    if (data?.mode === 'local') return { mode: 'local' };
    if (data?.mode === 'cloud' && typeof data.url === 'string' && data.url && typeof data.anon_key === 'string' && data.anon_key) {
        return { mode: 'cloud', url: data.url, anon_key: data.anon_key };
    }
    return null;
}

// Where the dictionary is kept, as the local server says:
// { outcome: 'ok', choice: { mode: 'local' } | { mode: 'cloud', url, anon_key } },
// { outcome: 'missing' } from a server without the choice (an older one),
// { outcome: 'unreachable' } when nothing answered (or the origin was refused).
export async function read_backend() {
    let res;
    try {
        res = await fetch(`${LOCAL_API}/api/backend`, { cache: 'no-store', signal: AbortSignal.timeout(BACKEND_READ_TIMEOUT_MS) });
    } catch {
        return { outcome: 'unreachable' };
    }
    if (res.status === 404) return { outcome: 'missing' };
    const choice = res.ok ? valid_choice(await json_of(res)) : null;
    return choice ? { outcome: 'ok', choice } : { outcome: 'unreachable' };
}

// Asks the server to keep the dictionary in `choice`; for a cloud project the
// server first checks that the schema is applied there. Returns '' on
// success or the Turkish reason (the server's own when it gave one).
export async function write_backend(choice) {
    let res;
    try {
        res = await post_json('/api/backend', choice, BACKEND_SET_TIMEOUT_MS);
    } catch (err) {
        return err?.name === 'TimeoutError' ? 'Yerel sunucu zamanında yanıt vermedi.' : 'Yerel sunucuya ulaşılamadı.';
    }
    const data = await json_of(res);
    if (res.ok && data?.status === 'success') return '';
    return message_of(data) || `Ayar kaydedilemedi (HTTP ${res.status}).`;
}

// The default local user's session of this computer's dictionary:
// { access_token, user_id } or { error: Turkish text }. A damaged dictionary
// file is answered with the server's message, which names the file.
export async function read_local_session() {
    let res;
    try {
        res = await fetch(`${LOCAL_API}/api/local-session`, { cache: 'no-store', signal: AbortSignal.timeout(BACKEND_READ_TIMEOUT_MS) });
    } catch {
        return { error: 'Yerel sunucuya ulaşılamadı.', status: 0 };
    }
    const data = await json_of(res);
    if (res.ok && typeof data?.access_token === 'string' && data.access_token && typeof data.user_id === 'string' && data.user_id) {
        return { access_token: data.access_token, user_id: data.user_id };
    }
    return { error: message_of(data) || `Bu bilgisayardaki sözlük açılamadı (HTTP ${res.status}).`, status: res.status };
}

// Whether the capture engine runs, as the local server reads its lock: true
// or false, null when no answer came (no server, or one without the route).
export async function read_engine_status() {
    try {
        const res = await fetch(`${LOCAL_API}/api/engine-status`, { cache: 'no-store', signal: AbortSignal.timeout(PROBE_TIMEOUT_MS) });
        if (!res.ok) return null;
        const data = await json_of(res);
        return typeof data?.running === 'boolean' ? data.running : null;
    } catch {
        return null;
    }
}

// True when the local server answered the session read.
export async function probe_server() {
    try {
        const res = await fetch(`${LOCAL_API}/api/session`, { cache: 'no-store', signal: AbortSignal.timeout(PROBE_TIMEOUT_MS) });
        return res.ok;
    } catch {
        return false;
    }
}

// Hands the signed-in session (or none) to the local server, where the
// capture engine picks it up. Returns true when the server stored it.
export async function push_session(session) {
    const payload = {
        access_token: session?.access_token || null,
        user_id: session?.user?.id || null,
    };
    try {
        const res = await post_json('/api/session', payload, PUSH_TIMEOUT_MS);
        return res.ok;
    } catch {
        return false;
    }
}

// { outcome: 'ok', message } when the server launched or raised the engine,
// { outcome: 'error', message } when it answered with a failure, and
// { outcome: 'unreachable' } when nothing answered.
export async function launch_capture() {
    let res;
    try {
        res = await post_json('/api/launch-capture', {}, LAUNCH_TIMEOUT_MS);
    } catch {
        return { outcome: 'unreachable' };
    }
    let data = {};
    try {
        data = await res.json();
    } catch {
        // an answer without JSON still tells the status
    }
    const message = typeof data?.message === 'string' ? data.message : '';
    if (res.ok && data?.status === 'success') return { outcome: 'ok', message };
    return { outcome: 'error', message: message || `HTTP ${res.status}` };
}

// Hands the launch to the operating system's tolvaro:// handler, which
// starts the local server and the engine.
export function open_protocol_link() {
    window.location.assign(PROTOCOL_LINK);
}
