// The dictionary's client: the local server's dictionary on this computer, or
// the user's cloud project, as the local server says at load. Both speak the
// same auth and REST interface, so every view uses `supabase` alike.

import { createClient } from '../vendor/supabase.js';
import { LOCAL_API, read_backend, read_local_session } from './local-api.js';

export const WORD_COLUMNS = 'id,english,turkish,example,level,category,language,word_type,notes,source,created_at';
const PAGE_SIZE = 1000;
const REQUEST_TIMEOUT_MS = 15000;
// supabase-js wants a public key; the local server has none and ignores the header.
const LOCAL_KEY = 'tolvaro-local';
const BUILD_STORAGE_KEY = 'tolvaro-auth';

// The client of the current place, set by init_backend(). A live binding:
// importers see it once it is set.
export let supabase = null;
// { mode: 'local' } or { mode: 'cloud', url, anon_key }; null when unknown.
export let backend = null;
// Local mode: the local user's id, or the Turkish reason the store failed.
export let local_user = null;

// The build's deployment settings, for a page the local server cannot tell
// (an older server, or the app served from another origin).
async function build_choice() {
    try {
        const { SUPABASE_URL, SUPABASE_ANON_KEY } = await import('../config.generated.js');
        if (typeof SUPABASE_URL === 'string' && SUPABASE_URL && typeof SUPABASE_ANON_KEY === 'string' && SUPABASE_ANON_KEY) {
            return { mode: 'cloud', url: SUPABASE_URL, anon_key: SUPABASE_ANON_KEY, build: true };
        }
    } catch {
        // no settings file: nothing configured
    }
    return null;
}

function synthetic_error(status, message) {
    return new Response(JSON.stringify({ code: '', details: '', hint: '', message }), {
        status, headers: { 'Content-Type': 'application/json' },
    });
}

// A client of this computer's dictionary. Its token comes from the local
// server and lives until that server stops: a 401 fetches a new one and the
// request goes once more. `on_store_error` hears every 503 (a damaged or
// unwritable dictionary file) with the server's Turkish message.
export function local_client({ on_store_error = () => {} } = {}) {
    let session = null; // a promise of read_local_session()'s answer
    const current = () => {
        session ||= read_local_session().then((s) => {
            if (s.error) session = null; // ask again next time
            return s;
        });
        return session;
    };
    const with_token = async (input, init, fresh) => {
        if (fresh) session = null;
        const s = await current();
        if (s.error) return synthetic_error(s.status === 503 ? 503 : 502, s.error);
        const headers = new Headers(init?.headers);
        headers.set('Authorization', `Bearer ${s.access_token}`);
        return fetch(input, { ...init, headers });
    };
    const client = createClient(LOCAL_API, LOCAL_KEY, {
        // No sign-in here: supabase-js then leaves auth alone and sends this token.
        accessToken: async () => (await current()).access_token || null,
        global: {
            fetch: async (input, init) => {
                let res = await with_token(input, init, false);
                if (res.status === 401) res = await with_token(input, init, true);
                if (res.status === 503) {
                    const data = await res.clone().json().catch(() => null);
                    if (typeof data?.message === 'string') on_store_error(data.message);
                }
                return res;
            },
        },
    });
    return { client, session: current };
}

function cloud_client(choice) {
    // One stored session per project; the build's project keeps the key it always had.
    const storage_key = choice.build ? BUILD_STORAGE_KEY : `${BUILD_STORAGE_KEY}:${new URL(choice.url).origin}`;
    return createClient(choice.url, choice.anon_key, {
        auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false, storageKey: storage_key },
    });
}

// Reads the choice and builds its client. Returns
// { mode: 'local' | 'cloud' | 'none', reason? } ('none': nothing usable, with the reason).
export async function init_backend({ on_store_error } = {}) {
    const answer = await read_backend();
    let choice = answer.outcome === 'ok' ? answer.choice : await build_choice();
    if (choice?.mode === 'cloud') {
        const build = await build_choice();
        if (build && build.url === choice.url) choice = { ...choice, build: true };
        try {
            supabase = cloud_client(choice);
        } catch {
            backend = null;
            return { mode: 'none', reason: 'Seçili bulut projesinin adresi geçersiz. Bulut sözlüğü ayarından düzeltin.' };
        }
        backend = choice;
        return { mode: 'cloud' };
    }
    if (choice?.mode === 'local') {
        const local = local_client({ on_store_error });
        supabase = local.client;
        backend = choice;
        const s = await local.session();
        local_user = s.error ? { error: s.error } : { id: s.user_id };
        return { mode: 'local' };
    }
    backend = null;
    return {
        mode: 'none',
        reason: answer.outcome === 'unreachable'
            ? 'Yerel sunucuya ulaşılamadı; sözlük açılamıyor. Ekran okuyucuyu başlatın ya da Tolvaro\'yu açıp sayfayı yenileyin.'
            : 'Bu kurulumda sözlük sunucusu yapılandırılmamış; giriş yapılamıyor.',
    };
}

// Every row of a query, a page at a time: the backend caps the rows of one answer.
export async function all_rows(make_query, { page_size = PAGE_SIZE, timeout_ms = REQUEST_TIMEOUT_MS } = {}) {
    const rows = [];
    for (let from = 0; ; from += page_size) {
        const { data, error } = await make_query().range(from, from + page_size - 1).abortSignal(AbortSignal.timeout(timeout_ms));
        if (error) return { error };
        rows.push(...data);
        if (data.length < page_size) return { data: rows };
    }
}

// Turkish text for a failed sign-in or sign-up.
export function auth_error_text(error) {
    const code = error?.code || '';
    if (code === 'invalid_credentials' || (error?.status === 400 && !code)) return 'E-posta veya şifre hatalı.';
    if (code === 'user_already_exists' || code === 'email_exists') return 'Bu e-posta adresiyle zaten bir hesap var.';
    if (code === 'weak_password') return 'Şifre en az 6 karakter olmalı.';
    if (code === 'validation_failed' || code === 'email_address_invalid') return 'Geçerli bir e-posta adresi girin.';
    if (code === 'over_request_rate_limit' || error?.status === 429) return 'Çok fazla deneme yapıldı. Biraz sonra tekrar deneyin.';
    if (!error?.status) return 'Sunucuya ulaşılamadı. İnternet bağlantınızı kontrol edin.';
    return `İşlem başarısız oldu: ${error.message || error.status}`;
}

// Turkish text for a failed read or write of the words table.
export function words_error_text(error) {
    const text = `${error?.message || ''} ${error?.details || ''}`;
    if (error?.code === '23505' || /duplicate/i.test(text)) return 'Bu kelime zaten sözlüğünüzde.';
    if (text.includes('daily_capture_limit_exceeded')) return 'Günlük kelime kaydetme sınırına ulaşıldı.';
    if (error?.code === 'PGRST303' || error?.code === 'PGRST301') {
        return backend?.mode === 'local' ? 'Yerel sözlüğün oturumu geçersiz. Sayfayı yenileyin.' : 'Oturumunuzun süresi doldu. Lütfen yeniden giriş yapın.';
    }
    if (!error?.code && /fetch|network/i.test(text)) {
        return backend?.mode === 'local' ? 'Yerel sunucuya ulaşılamadı.' : 'Sunucuya ulaşılamadı. İnternet bağlantınızı kontrol edin.';
    }
    return `Sunucu hatası: ${error?.message || 'bilinmeyen hata'}`;
}
