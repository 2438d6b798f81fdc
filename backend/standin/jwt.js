'use strict';
// HS256 JSON Web Tokens, signed and checked the way the backend does.

const crypto = require('node:crypto');

const HEADER = Buffer.from(JSON.stringify({ alg: 'HS256', typ: 'JWT' })).toString('base64url');

function sign(claims, secret) {
    const body = `${HEADER}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}`;
    const signature = crypto.createHmac('sha256', secret).update(body).digest('base64url');
    return `${body}.${signature}`;
}

// Returns { claims } for a valid token, or { error } naming what is wrong.
function verify(token, secret, now_seconds = Math.floor(Date.now() / 1000)) {
    const parts = typeof token === 'string' ? token.split('.') : [];
    if (parts.length !== 3) return { error: 'malformed' };
    let header;
    let claims;
    try {
        header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
        claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
        return { error: 'malformed' };
    }
    if (!header || header.alg !== 'HS256' || !claims || typeof claims !== 'object') return { error: 'malformed' };
    const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return { error: 'signature' };
    if (typeof claims.exp === 'number' && claims.exp <= now_seconds) return { error: 'expired' };
    return { claims };
}

module.exports = { sign, verify };
