'use strict';
// Loopback stand-in for the backend: its REST interface (/rest/v1) and its
// email-and-password authentication (/auth/v1), over a real PostgreSQL.

const crypto = require('node:crypto');
const http = require('node:http');
const { promisify } = require('node:util');
const jwt = require('./jwt');
const { RestError, build_query, error_from_pg, needs_primary_key } = require('./rest');

const scrypt = promisify(crypto.scrypt);
const MAX_BODY_BYTES = 1 << 20;
const REFRESH_REUSE_SECONDS = 10;
const MIN_PASSWORD_LENGTH = 6;
const ALLOWED_ROLES = new Set(['anon', 'authenticated']);

async function hash_password(password) {
    const salt = crypto.randomBytes(16);
    const key = await scrypt(password, salt, 32);
    return `scrypt$${salt.toString('hex')}$${key.toString('hex')}`;
}

async function password_matches(password, stored) {
    const [kind, salt, hash] = String(stored).split('$');
    if (kind !== 'scrypt' || !salt || !hash) return false;
    const key = await scrypt(password, Buffer.from(salt, 'hex'), 32);
    const expected = Buffer.from(hash, 'hex');
    return key.length === expected.length && crypto.timingSafeEqual(key, expected);
}

async function create_user(pool, email, password) {
    const { rows } = await pool.query(
        'insert into auth.users (email, encrypted_password) values (lower($1), $2) returning id, email, created_at',
        [email, await hash_password(password)]);
    return rows[0];
}

class HttpError extends Error {
    constructor(status, body) {
        super(typeof body === 'object' ? JSON.stringify(body) : String(body));
        this.status = status;
        this.body = body;
    }
}

// Auth errors in the backend's legacy shape, which the client library reads.
function auth_error(status, error_code, msg) {
    return new HttpError(status, { code: status, error_code, msg });
}

function read_body(req) {
    return new Promise((resolve, reject) => {
        const chunks = [];
        let size = 0;
        req.on('data', (chunk) => {
            size += chunk.length;
            if (size > MAX_BODY_BYTES) {
                reject(new HttpError(413, { message: 'Request body too large' }));
                req.destroy();
                return;
            }
            chunks.push(chunk);
        });
        req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        req.on('error', reject);
    });
}

function parse_json(text, on_error) {
    try {
        return JSON.parse(text);
    } catch {
        throw on_error;
    }
}

function bearer(req) {
    const match = /^Bearer\s+(\S+)$/i.exec(req.headers.authorization || '');
    return match ? match[1] : null;
}

class Standin {
    constructor({ pool, jwt_secret, jwt_expiry = 3600, log = () => {} }) {
        this.pool = pool;
        this.jwt_secret = jwt_secret;
        this.jwt_expiry = jwt_expiry;
        this.log = log;
        const now = Math.floor(Date.now() / 1000);
        this.anon_key = jwt.sign({ iss: 'supabase', ref: 'tolvaro-standin', role: 'anon', iat: now, exp: now + 10 * 365 * 86400 }, jwt_secret);
        this._refresh_tokens = new Map(); // token -> { user_id, session_id, used_at }
        this._ended_sessions = new Set();
        this.server = http.createServer((req, res) => {
            this._handle(req, res).catch((err) => this._send_error(res, err));
        });
    }

    listen(port = 0) {
        return new Promise((resolve, reject) => {
            this.server.once('error', reject);
            this.server.listen(port, '127.0.0.1', () => resolve(this.server.address().port));
        });
    }

    close() {
        this.server.closeAllConnections?.();
        return new Promise((resolve) => this.server.close(() => resolve()));
    }

    _cors(res) {
        res.setHeader('Access-Control-Allow-Origin', '*');
        res.setHeader('Access-Control-Expose-Headers', 'Content-Range, Content-Location, X-Supabase-Api-Version');
    }

    _send(res, status, body, headers = {}) {
        this._cors(res);
        const text = body === undefined ? '' : (typeof body === 'string' ? body : JSON.stringify(body));
        res.writeHead(status, {
            ...(text ? { 'Content-Type': 'application/json; charset=utf-8' } : {}),
            'Content-Length': Buffer.byteLength(text),
            ...headers,
        });
        res.end(text);
    }

    _send_error(res, err) {
        if (res.headersSent) {
            res.destroy();
            return;
        }
        if (err instanceof HttpError || err instanceof RestError) {
            this._send(res, err.status, err.body);
            return;
        }
        this.log(`stand-in error: ${err && err.stack ? err.stack : err}`);
        this._send(res, 500, { message: 'internal error' });
    }

    async _handle(req, res) {
        const url = new URL(req.url, 'http://127.0.0.1');
        if (req.method === 'OPTIONS') {
            this._cors(res);
            res.writeHead(204, {
                'Access-Control-Allow-Methods': 'GET, HEAD, POST, PATCH, DELETE, OPTIONS',
                'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '*',
                'Access-Control-Max-Age': '600',
            });
            res.end();
            return;
        }
        this._check_api_key(req);
        const path = url.pathname;
        if (path.startsWith('/rest/v1/')) return this._rest(req, res, path.slice('/rest/v1/'.length), url.searchParams);
        if (path === '/auth/v1/token' && req.method === 'POST') return this._token(req, res, url.searchParams.get('grant_type'));
        if (path === '/auth/v1/signup' && req.method === 'POST') return this._signup(req, res);
        if (path === '/auth/v1/user' && req.method === 'GET') return this._user(req, res);
        if (path === '/auth/v1/logout' && req.method === 'POST') return this._logout(req, res, url.searchParams.get('scope') || 'global');
        if (path === '/auth/v1/health') return this._send(res, 200, { name: 'GoTrue', description: 'Tolvaro backend stand-in' });
        throw new HttpError(404, { message: 'no Route matched with those values' });
    }

    // The gateway in front of the backend refuses requests without its key.
    _check_api_key(req) {
        const key = req.headers.apikey;
        if (!key) throw new HttpError(401, { message: 'No API key found in request', hint: 'No `apikey` request header or url param was found.' });
        if (key !== this.anon_key && !jwt.verify(key, this.jwt_secret).claims) throw new HttpError(401, { message: 'Invalid API key' });
    }

    // ---- REST ----

    _claims_for(req) {
        const token = bearer(req) || req.headers.apikey;
        const { claims, error } = jwt.verify(token, this.jwt_secret);
        if (error === 'expired') throw new RestError(401, 'PGRST303', 'JWT expired');
        if (error) throw new RestError(401, 'PGRST301', 'No suitable key or wrong key type');
        const role = claims.role || 'anon';
        if (!ALLOWED_ROLES.has(role)) throw new RestError(401, 'PGRST301', `role "${role}" does not exist`);
        return { claims, role };
    }

    async _rest(req, res, table, params) {
        const { claims, role } = this._claims_for(req);
        let body = null;
        if (req.method === 'POST' || req.method === 'PATCH') {
            body = parse_json(await read_body(req), new RestError(400, 'PGRST102', 'Empty or invalid json'));
        }
        const primary_key = needs_primary_key(req.method, params, req.headers.prefer) ? await this._primary_key(table) : null;
        const query = build_query(req.method, table, params, body, req.headers.prefer, { primary_key });
        const client = await this.pool.connect();
        let result;
        try {
            await client.query('begin');
            await client.query(`set local role ${role}`); // role is one of ALLOWED_ROLES
            await client.query("select set_config('request.jwt.claims', $1, true), set_config('request.method', $2, true)",
                [JSON.stringify(claims), req.method]);
            result = await client.query(query.sql, query.args);
            await client.query('commit');
        } catch (err) {
            await client.query('rollback').catch(() => {});
            if (err instanceof RestError) throw err;
            if (err.code) throw error_from_pg(err, role === 'anon');
            throw err;
        } finally {
            client.release();
        }
        const text = query.rows ? result.rows[0].body : undefined;
        const rows = query.rows ? JSON.parse(text) : [];
        const single = /application\/vnd\.pgrst\.object\+json/.test(req.headers.accept || '');
        if (single && query.rows) {
            if (rows.length !== 1) {
                throw new RestError(406, 'PGRST116', 'JSON object requested, multiple (or no) rows returned',
                    `The result contains ${rows.length} rows`);
            }
            return this._send(res, req.method === 'POST' ? 201 : 200, rows[0]);
        }
        if (req.method === 'GET' || req.method === 'HEAD') {
            const range = rows.length ? `0-${rows.length - 1}/*` : '*/*';
            return this._send(res, 200, req.method === 'HEAD' ? undefined : text, { 'Content-Range': range });
        }
        if (req.method === 'POST') {
            return this._send(res, 201, query.rows ? text : undefined, { 'Content-Range': '*/*' });
        }
        return query.rows ? this._send(res, 200, text) : this._send(res, 204);
    }

    // The primary-key columns of a public table, in key order; none when the
    // table has none or does not exist.
    async _primary_key(table) {
        const { rows } = await this.pool.query(
            `select a.attname from pg_index i
               join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey)
              where i.indrelid = to_regclass(format('public.%I', $1::text)) and i.indisprimary
              order by array_position(i.indkey::int2[], a.attnum)`, [table]);
        return rows.map((r) => r.attname);
    }

    // ---- auth ----

    async _json_body(req) {
        const body = parse_json(await read_body(req) || '{}', auth_error(400, 'bad_json', 'Could not parse request body as JSON'));
        if (!body || typeof body !== 'object') throw auth_error(400, 'bad_json', 'Could not parse request body as JSON');
        return body;
    }

    _user_json(row) {
        const created = new Date(row.created_at).toISOString();
        return {
            id: row.id, aud: 'authenticated', role: 'authenticated', email: row.email, email_confirmed_at: created,
            phone: '', confirmed_at: created, last_sign_in_at: new Date().toISOString(),
            app_metadata: { provider: 'email', providers: ['email'] }, user_metadata: {}, identities: [],
            created_at: created, updated_at: created, is_anonymous: false,
        };
    }

    _session_for(user_row, session_id = crypto.randomUUID()) {
        const now = Math.floor(Date.now() / 1000);
        const access_token = jwt.sign({
            aud: 'authenticated', exp: now + this.jwt_expiry, iat: now, iss: 'tolvaro-standin/auth/v1',
            sub: user_row.id, email: user_row.email, role: 'authenticated', session_id, jti: crypto.randomUUID(),
        }, this.jwt_secret);
        const refresh_token = crypto.randomBytes(24).toString('base64url');
        this._refresh_tokens.set(refresh_token, { user_id: user_row.id, session_id, used_at: null });
        return {
            access_token, token_type: 'bearer', expires_in: this.jwt_expiry, expires_at: now + this.jwt_expiry,
            refresh_token, user: this._user_json(user_row),
        };
    }

    async _find_user(where, value) {
        const { rows } = await this.pool.query(
            `select id, email, encrypted_password, created_at from auth.users where ${where} = $1`, [value]);
        return rows[0] || null;
    }

    async _token(req, res, grant_type) {
        const body = await this._json_body(req);
        if (grant_type === 'password') {
            const user = typeof body.email === 'string' ? await this._find_user('email', body.email.trim().toLowerCase()) : null;
            const ok = user && typeof body.password === 'string' && await password_matches(body.password, user.encrypted_password);
            if (!ok) throw auth_error(400, 'invalid_credentials', 'Invalid login credentials');
            return this._send(res, 200, this._session_for(user));
        }
        if (grant_type === 'refresh_token') {
            const entry = this._refresh_tokens.get(body.refresh_token);
            if (!entry || this._ended_sessions.has(entry.session_id)) {
                throw auth_error(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
            }
            const now = Date.now() / 1000;
            // A short reuse window, as the backend allows, for tabs that refresh at once.
            if (entry.used_at !== null && now - entry.used_at > REFRESH_REUSE_SECONDS) {
                throw auth_error(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
            }
            if (entry.used_at === null) entry.used_at = now;
            const user = await this._find_user('id', entry.user_id);
            if (!user) throw auth_error(403, 'user_not_found', 'User from sub claim in JWT does not exist');
            return this._send(res, 200, this._session_for(user, entry.session_id));
        }
        throw auth_error(400, 'unsupported_grant_type', 'Unsupported grant type');
    }

    async _signup(req, res) {
        const body = await this._json_body(req);
        const email = typeof body.email === 'string' ? body.email.trim().toLowerCase() : '';
        if (!/^[^\s@]+@[^\s@]+$/.test(email)) throw auth_error(400, 'validation_failed', 'Unable to validate email address: invalid format');
        if (typeof body.password !== 'string' || body.password.length < MIN_PASSWORD_LENGTH) {
            throw new HttpError(422, { code: 422, error_code: 'weak_password', msg: `Password should be at least ${MIN_PASSWORD_LENGTH} characters.`, weak_password: { reasons: ['length'] } });
        }
        let user;
        try {
            user = await create_user(this.pool, email, body.password);
        } catch (err) {
            if (err.code === '23505') throw auth_error(422, 'user_already_exists', 'User already registered');
            throw err;
        }
        return this._send(res, 200, this._session_for(user));
    }

    _verified_user_claims(req) {
        const { claims, error } = jwt.verify(bearer(req), this.jwt_secret);
        if (error || !claims.sub) throw auth_error(403, 'bad_jwt', error === 'expired' ? 'invalid JWT: token is expired' : 'invalid JWT');
        if (this._ended_sessions.has(claims.session_id)) {
            throw auth_error(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
        }
        return claims;
    }

    async _user(req, res) {
        const claims = this._verified_user_claims(req);
        const user = await this._find_user('id', claims.sub);
        if (!user) throw auth_error(403, 'user_not_found', 'User from sub claim in JWT does not exist');
        return this._send(res, 200, this._user_json(user));
    }

    async _logout(req, res, scope) {
        const claims = this._verified_user_claims(req);
        for (const [token, entry] of this._refresh_tokens) {
            const same_session = entry.session_id === claims.session_id;
            const ends = scope === 'global' ? entry.user_id === claims.sub
                : scope === 'others' ? entry.user_id === claims.sub && !same_session : same_session;
            if (ends) {
                this._ended_sessions.add(entry.session_id);
                this._refresh_tokens.delete(token);
            }
        }
        if (scope !== 'others') this._ended_sessions.add(claims.session_id);
        return this._send(res, 204);
    }
}

module.exports = { Standin, create_user, hash_password };
