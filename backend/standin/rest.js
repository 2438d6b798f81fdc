'use strict';
// The subset of the backend's REST interface (PostgREST) that Tolvaro's
// clients use, translated to SQL that runs as the caller's database role so
// that grants, row-level security and triggers decide every answer.

const IDENT = /^[A-Za-z_][A-Za-z0-9_]*$/;
const RESERVED_PARAMS = new Set(['select', 'order', 'limit', 'offset', 'columns', 'on_conflict']);
const COMPARISONS = { eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike' };
const IS_VALUES = { null: 'null', not_null: 'not null', true: 'true', false: 'false', unknown: 'unknown' };

class RestError extends Error {
    constructor(status, code, message, details = null, hint = null) {
        super(message);
        this.status = status;
        this.body = { code, details, hint, message };
    }
}

function ident(name, what = 'column') {
    if (typeof name !== 'string' || !IDENT.test(name)) {
        throw new RestError(400, 'PGRST100', `"failed to parse ${what}"`, `unexpected "${name}"`);
    }
    return `"${name}"`;
}

function parse_select(text) {
    if (text === undefined || text === null || text.trim() === '' || text.trim() === '*') return '*';
    return text.split(',').map((c) => ident(c.trim())).join(', ');
}

function parse_order(text) {
    if (!text) return '';
    const terms = text.split(',').map((term) => {
        const [column, ...mods] = term.trim().split('.');
        let sql = ident(column);
        for (const mod of mods) {
            if (mod === 'asc' || mod === 'desc') sql += ` ${mod}`;
            else if (mod === 'nullsfirst') sql += ' nulls first';
            else if (mod === 'nullslast') sql += ' nulls last';
            else throw new RestError(400, 'PGRST100', '"failed to parse order"', `unexpected "${mod}"`);
        }
        return sql;
    });
    return ` order by ${terms.join(', ')}`;
}

function parse_count(name, text) {
    if (text === null || text === undefined) return null;
    if (!/^\d+$/.test(text)) throw new RestError(400, 'PGRST100', `"failed to parse ${name}"`, `unexpected "${text}"`);
    return Number(text);
}

// "(a,b,\"c,d\")" -> ['a', 'b', 'c,d']
function parse_list(text) {
    if (!text.startsWith('(') || !text.endsWith(')')) {
        throw new RestError(400, 'PGRST100', '"failed to parse filter"', `expected a list in parentheses, got "${text}"`);
    }
    const items = [];
    const re = /\s*(?:"((?:[^"\\]|\\.)*)"|([^,]*))\s*(?:,|$)/gy;
    const inner = text.slice(1, -1);
    if (inner === '') return items;
    let match;
    while (re.lastIndex < inner.length && (match = re.exec(inner)) !== null) {
        items.push(match[1] !== undefined ? match[1].replace(/\\(.)/g, '$1') : match[2]);
        if (match[0] === '') break;
    }
    return items;
}

// Filters are column=op.value pairs; every value travels as a parameter.
function parse_filters(params, args) {
    const clauses = [];
    for (const [key, raw] of params) {
        if (RESERVED_PARAMS.has(key)) continue;
        if (key === 'or' || key === 'and' || key === 'not') {
            throw new RestError(400, 'PGRST100', `"logic filter ${key} is not supported here"`);
        }
        const column = ident(key);
        let text = raw;
        let negate = false;
        if (text.startsWith('not.')) {
            negate = true;
            text = text.slice(4);
        }
        const dot = text.indexOf('.');
        const op = dot < 0 ? text : text.slice(0, dot);
        const value = dot < 0 ? '' : text.slice(dot + 1);
        let clause;
        if (op in COMPARISONS) {
            args.push(op === 'like' || op === 'ilike' ? value.replace(/\*/g, '%') : value);
            clause = `${column} ${COMPARISONS[op]} $${args.length}`;
        } else if (op === 'is') {
            if (!(value in IS_VALUES)) throw new RestError(400, 'PGRST100', '"failed to parse filter"', `unexpected "${value}"`);
            clause = `${column} is ${IS_VALUES[value]}`;
        } else if (op === 'in') {
            args.push(parse_list(value));
            clause = `${column} = any($${args.length})`;
        } else {
            throw new RestError(400, 'PGRST100', '"failed to parse filter"', `unknown operator "${op}"`);
        }
        clauses.push(negate ? `not (${clause})` : clause);
    }
    return clauses.length ? ` where ${clauses.join(' and ')}` : '';
}

function as_json_rows(columns, source) {
    return `select coalesce(json_agg(r), '[]')::text as body from (select ${columns} from ${source}) r`;
}

// Prefer: resolution=merge-duplicates or ignore-duplicates (an upsert), else null.
function resolution_of(prefer) {
    const match = /(?:^|[\s,;])resolution=(merge|ignore)-duplicates\b/.exec(prefer || '');
    return match ? match[1] : null;
}

// The conflict target of an upsert: `on_conflict`, or the primary key (which
// the caller looks up, since it needs the database).
function conflict_columns(params, primary_key) {
    const text = params.get('on_conflict');
    const columns = text ? text.split(',').map((c) => c.trim()) : primary_key || [];
    if (columns.length === 0) throw new RestError(400, 'PGRST100', '"failed to parse on_conflict"', 'no conflict target');
    return columns.map((c) => ident(c));
}

// Builds { sql, args, representation } for one request on one table.
function build_query(method, table, params, body, prefer, { primary_key = null } = {}) {
    const target = `public.${ident(table, 'table')}`;
    const args = [];
    const columns = parse_select(params.get('select'));
    const wants_rows = /(^|[\s,;])return=representation\b/.test(prefer || '');
    if (method === 'GET' || method === 'HEAD') {
        const where = parse_filters(params, args);
        const order = parse_order(params.get('order'));
        const limit = parse_count('limit', params.get('limit'));
        const offset = parse_count('offset', params.get('offset'));
        const page = (limit !== null ? ` limit ${limit}` : '') + (offset !== null ? ` offset ${offset}` : '');
        return { sql: as_json_rows(columns, `${target}${where}${order}${page}`), args, rows: true };
    }
    if (method === 'POST') {
        const records = Array.isArray(body) ? body : [body];
        if (records.length === 0 || records.some((r) => !r || typeof r !== 'object' || Array.isArray(r))) {
            throw new RestError(400, 'PGRST102', 'All object keys must match', null, null);
        }
        const keys = [...new Set(records.flatMap((r) => Object.keys(r)))];
        const names = keys.map((k) => ident(k)).join(', ');
        args.push(JSON.stringify(records));
        let insert = `insert into ${target} (${names}) select ${names} from json_populate_recordset(null::${target}, $1::json)`;
        const resolution = resolution_of(prefer);
        if (resolution) {
            const target_columns = conflict_columns(params, primary_key);
            const updates = keys.map((k) => ident(k)).filter((k) => !target_columns.includes(k));
            insert += ` on conflict (${target_columns.join(', ')}) `;
            insert += resolution === 'merge' && updates.length
                ? `do update set ${updates.map((k) => `${k} = excluded.${k}`).join(', ')}` : 'do nothing';
        }
        if (!wants_rows) return { sql: insert, args, rows: false };
        return { sql: `with changed as (${insert} returning *) ${as_json_rows(columns, 'changed')}`, args, rows: true };
    }
    if (method === 'PATCH') {
        if (!body || typeof body !== 'object' || Array.isArray(body)) throw new RestError(400, 'PGRST102', 'Empty or invalid json');
        const keys = Object.keys(body);
        args.push(JSON.stringify(body));
        const where = parse_filters(params, args);
        if (keys.length === 0) {
            const none = `select * from ${target} where false`;
            return wants_rows ? { sql: as_json_rows(columns, `(${none}) n`), args: [], rows: true } : { sql: none, args: [], rows: false };
        }
        const sets = keys.map((k) => `${ident(k)} = (json_populate_record(null::${target}, $1::json)).${ident(k)}`).join(', ');
        const update = `update ${target} set ${sets}${where}`;
        if (!wants_rows) return { sql: update, args, rows: false };
        return { sql: `with changed as (${update} returning *) ${as_json_rows(columns, 'changed')}`, args, rows: true };
    }
    if (method === 'DELETE') {
        const where = parse_filters(params, args);
        const del = `delete from ${target}${where}`;
        if (!wants_rows) return { sql: del, args, rows: false };
        return { sql: `with changed as (${del} returning *) ${as_json_rows(columns, 'changed')}`, args, rows: true };
    }
    throw new RestError(405, 'PGRST117', `Unsupported HTTP method: ${method}`);
}

function needs_primary_key(method, params, prefer) {
    return method === 'POST' && resolution_of(prefer) !== null && !params.get('on_conflict');
}

// PostgreSQL error -> HTTP status, as the backend maps them.
function status_for(pg_code, anonymous) {
    if (!pg_code) return 500;
    if (pg_code === '42501') return anonymous ? 401 : 403;
    if (pg_code === '23505' || pg_code === '23503') return 409;
    if (pg_code === '42P01' || pg_code === '42883') return 404;
    if (pg_code === 'P0001') return 400;
    const cls = pg_code.slice(0, 2);
    if (cls === '08' || cls === '53') return 503;
    if (cls === '22' || cls === '23' || cls === '42') return 400;
    if (cls === '28' || cls === '0L' || cls === '0P') return 403;
    return 500;
}

function error_from_pg(err, anonymous) {
    return new RestError(status_for(err.code, anonymous), err.code || 'PGRST000', err.message, err.detail || null, err.hint || null);
}

module.exports = { RestError, build_query, error_from_pg, needs_primary_key };
