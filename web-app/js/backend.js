// The backend client, configured from the build's deployment settings.

import { createClient } from '../vendor/supabase.js';
import { SUPABASE_URL, SUPABASE_ANON_KEY } from '../config.generated.js';

export const WORD_COLUMNS = 'id,english,turkish,example,level,category,language,word_type,notes,source,created_at';

export function backend_configured() {
    return typeof SUPABASE_URL === 'string' && SUPABASE_URL !== '' && typeof SUPABASE_ANON_KEY === 'string' && SUPABASE_ANON_KEY !== '';
}

export const supabase = backend_configured()
    ? createClient(SUPABASE_URL, SUPABASE_ANON_KEY, {
        auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false, storageKey: 'tolvaro-auth' },
    })
    : null;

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
    if (error?.code === 'PGRST303' || error?.code === 'PGRST301') return 'Oturumunuzun süresi doldu. Lütfen yeniden giriş yapın.';
    if (!error?.code && /fetch|network/i.test(text)) return 'Sunucuya ulaşılamadı. İnternet bağlantınızı kontrol edin.';
    return `Sunucu hatası: ${error?.message || 'bilinmeyen hata'}`;
}
