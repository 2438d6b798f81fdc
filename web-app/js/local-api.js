// The desktop program's local HTTP API on this machine: session hand-over,
// engine launch and a reachability probe.

const LOCAL_SERVER = 'http://127.0.0.1:5000';
const LOCAL_ORIGINS = ['http://127.0.0.1:5000', 'http://localhost:5000'];
export const PROTOCOL_LINK = 'tolvaro://launch';
const PROBE_TIMEOUT_MS = 2500;
const PUSH_TIMEOUT_MS = 4000;
const LAUNCH_TIMEOUT_MS = 10000;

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
