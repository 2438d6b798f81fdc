// Entry of the companion web app: the dictionary's place (this computer or
// the user's cloud project), sign-in for the cloud, the three views, the
// cloud settings and the move of local words, the engine start button, the
// reachability indicators and the session hand-over.

import { $, set_message, show } from './dom.js';
import { auth_error_text, backend, init_backend, local_client, local_user, supabase } from './backend.js';
import { Dictionary } from './dictionary.js';
import { download_apkg, download_csv } from './export.js';
import { LevelsView } from './levels.js';
import { launch_capture, open_protocol_link, probe_server, push_session, read_backend, read_engine_status, write_backend } from './local-api.js';
import { move_local_words } from './move.js';
import { ReviewView } from './review.js';
import { load_word_levels } from './vocab.js';

const SESSION_PUSH_INTERVAL_MS = 20000;
const SERVER_PROBE_INTERVAL_MS = 10000;
// After a launch the engine's lock is looked at this often, for this long.
const ENGINE_WATCH_INTERVAL_MS = 500;
const ENGINE_WATCH_MS = 30000;

let session = null;
let server_up = null;
let signing_up = false;
let mode = null; // 'local', 'cloud' or 'none' once known
let settings_open = false;
let reloading = false;
let moving = false;

function set_pill(id, state, text) {
    const pill = $(id);
    pill.dataset.state = state;
    pill.querySelector('.pill-text').textContent = text;
}

// The engine's pill from its lock; true, false or null (no answer) as read.
// While a launch is watched, only the watch sets it.
let engine_watched = false;
async function refresh_engine_status({ from_watch = false } = {}) {
    if (engine_watched && !from_watch) return null;
    const running = await read_engine_status();
    if (engine_watched && !from_watch) return running;
    if (running === true) set_pill('engine-status', 'ok', 'Ekran okuyucu: çalışıyor');
    else if (running === false) set_pill('engine-status', 'off', 'Ekran okuyucu: kapalı');
    else if (server_up) set_pill('engine-status', 'unknown', 'Ekran okuyucu: durum bilinmiyor'); // an older server
    return running;
}

// After a launch: until the engine holds its lock, or the watch's time is up.
// A newer launch takes over from an older watch.
let engine_watch = 0;
async function watch_engine_start() {
    const watch = ++engine_watch;
    engine_watched = true;
    const until = Date.now() + ENGINE_WATCH_MS;
    while (watch === engine_watch && Date.now() < until) {
        const running = await read_engine_status();
        if (watch !== engine_watch) return;
        if (running === true) break;
        await new Promise((resolve) => setTimeout(resolve, ENGINE_WATCH_INTERVAL_MS));
    }
    if (watch !== engine_watch) return;
    await refresh_engine_status({ from_watch: true });
    if (watch === engine_watch) engine_watched = false;
}

function set_server_state(up) {
    const was_up = server_up;
    server_up = up;
    set_pill('server-status', up ? 'ok' : 'down', up ? 'Yerel sunucu: bağlı' : 'Yerel sunucu: ulaşılamıyor');
    if (!up) set_pill('engine-status', 'down', 'Ekran okuyucu: ulaşılamıyor');
    else refresh_engine_status();
    // A restarted server has forgotten the session: hand it over again.
    if (up && was_up === false && mode === 'cloud') push_current_session();
    // The server was not there to say where the dictionary is: ask again.
    if (up && was_up === false && mode === 'none' && backend === null) reload_page();
}

function reload_page() {
    reloading = true;
    window.location.reload();
}

async function push(current) {
    const ok = await push_session(current);
    if (ok !== server_up) set_server_state(ok);
}

async function push_current_session() {
    if (mode !== 'cloud') return undefined;
    const { data } = await supabase.auth.getSession();
    return push(data?.session || null);
}

function show_banner(text, kind) {
    const banner = $('launch-message');
    set_message(banner, text, kind);
    show(banner, Boolean(text));
}

async function on_launch() {
    const button = $('launch-button');
    button.disabled = true;
    show_banner('Ekran okuyucu başlatılıyor…', '');
    try {
        const result = await launch_capture();
        if (result.outcome === 'ok') {
            if (server_up !== true) set_server_state(true);
            // Started is not yet running: the pill follows the engine's lock.
            set_pill('engine-status', 'unknown', 'Ekran okuyucu: başlatılıyor…');
            show_banner(result.message || 'Ekran okuyucu başlatıldı.', 'ok');
            watch_engine_start();
        } else if (result.outcome === 'error') {
            if (server_up !== true) set_server_state(true);
            engine_watch += 1; // a watch of an earlier launch ends here
            engine_watched = false;
            set_pill('engine-status', 'down', 'Ekran okuyucu: başlatılamadı');
            show_banner(`Ekran okuyucu başlatılamadı: ${result.message}`, 'error');
        } else {
            set_server_state(false);
            set_pill('engine-status', 'unknown', 'Ekran okuyucu: bağlantıyla açılıyor');
            show_banner('Yerel sunucuya ulaşılamadı; Tolvaro bilgisayarınızda bağlantıyla açılıyor. Tarayıcı izin isterse onaylayın.', '');
            open_protocol_link();
            watch_engine_start();
        }
    } finally {
        button.disabled = false;
    }
}

function render_auth_mode() {
    $('auth-title').textContent = signing_up ? 'Kayıt Ol' : 'Giriş Yap';
    $('auth-submit').textContent = signing_up ? 'Kayıt Ol' : 'Giriş Yap';
    $('auth-toggle').textContent = signing_up ? 'Zaten hesabınız var mı? Giriş yapın' : 'Hesabınız yok mu? Kayıt olun';
    $('auth-password').autocomplete = signing_up ? 'new-password' : 'current-password';
    show($('auth-error'), false);
}

async function on_auth_submit(event) {
    event.preventDefault();
    const email = $('auth-email').value.trim();
    const password = $('auth-password').value;
    const error_box = $('auth-error');
    if (!email || !password) {
        set_message(error_box, 'E-posta ve şifre gerekli.', 'error');
        show(error_box);
        return;
    }
    $('auth-submit').disabled = true;
    show(error_box, false);
    try {
        const { data, error } = signing_up
            ? await supabase.auth.signUp({ email, password })
            : await supabase.auth.signInWithPassword({ email, password });
        if (error) {
            set_message(error_box, auth_error_text(error), 'error');
            show(error_box);
        } else if (signing_up && !data.session) {
            set_message(error_box, 'Kayıt tamamlandı. E-postanızdaki bağlantıyla hesabınızı doğrulayıp giriş yapın.', 'ok');
            show(error_box);
        } else {
            $('auth-password').value = '';
        }
    } finally {
        $('auth-submit').disabled = false;
    }
}

async function on_sign_out() {
    $('sign-out').disabled = true;
    await push(null); // the engine stops acting for this user at once
    const { error } = await supabase.auth.signOut();
    if (error) await supabase.auth.signOut({ scope: 'local' });
    $('sign-out').disabled = false;
}

const VIEWS = ['dictionary', 'levels', 'review'];

function select_tab(name, review) {
    for (const view of VIEWS) {
        $(`tab-${view}`).setAttribute('aria-selected', String(view === name));
        show($(`${view}-view`), view === name);
    }
    if (name === 'review') review.open();
}

// "Dışa Aktar": a menu of the CSV file and the Anki deck of the visible words.
function setup_export_menu(dictionary) {
    const button = $('dict-export');
    const menu = $('dict-export-menu');
    const items = [...menu.querySelectorAll('[role="menuitem"]')];
    const open_menu = (open) => {
        show(menu, open);
        button.setAttribute('aria-expanded', String(open));
        if (open) items[0].focus();
    };
    const run = async (format) => {
        open_menu(false);
        button.focus();
        const words = dictionary.visible_words();
        if (words.length === 0) {
            set_message($('dict-message'), 'Dışa aktarılacak kelime yok.', 'error');
            return;
        }
        if (format === 'csv') {
            download_csv(words);
            return;
        }
        button.disabled = true;
        set_message($('dict-message'), 'Anki destesi hazırlanıyor…');
        try {
            await download_apkg(words);
            set_message($('dict-message'), `${words.length} kelimelik Anki destesi indirildi.`, 'ok');
        } catch (error) {
            console.error('Anki export failed', error);
            set_message($('dict-message'), 'Anki destesi oluşturulamadı. Sayfayı yenileyip yeniden deneyin.', 'error');
        } finally {
            button.disabled = false;
        }
    };
    button.addEventListener('click', () => open_menu(menu.hidden));
    $('dict-export-csv').addEventListener('click', () => run('csv'));
    $('dict-export-anki').addEventListener('click', () => run('anki'));
    menu.addEventListener('keydown', (event) => {
        const at = items.indexOf(document.activeElement);
        if (event.key === 'Escape') {
            open_menu(false);
            button.focus();
        } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            const step = event.key === 'ArrowDown' ? 1 : items.length - 1;
            items[at < 0 ? 0 : (at + step) % items.length].focus();
        }
    });
    document.addEventListener('click', (event) => {
        if (!menu.hidden && !button.parentElement.contains(event.target)) open_menu(false);
    });
}

function signed_in() {
    return mode === 'cloud' && Boolean(session?.user);
}

// Which of the settings, the sign-in and the app shows, and the header's parts.
function apply_visibility() {
    const user = session?.user || null;
    show($('settings-view'), settings_open);
    show($('auth-view'), !settings_open && mode !== 'local' && !signed_in());
    show($('app-view'), !settings_open && (mode === 'local' || signed_in()));
    show($('sign-out'), signed_in());
    show($('user-email'), signed_in());
    $('user-email').textContent = signed_in() ? user.email || '' : '';
    $('settings-button').setAttribute('aria-expanded', String(settings_open));
    show($('move-box'), signed_in());
    show($('use-local'), mode !== 'local');
}

function apply_session(next, dictionary, review) {
    const previous_user = session?.user?.id || null;
    session = next;
    const user = next?.user || null;
    apply_visibility();
    review.set_user(user?.id || null);
    if (!user) {
        dictionary.clear();
        return;
    }
    if (user.id !== previous_user) dictionary.load(user.id);
}

function show_store_error(text) {
    const banner = $('store-message');
    set_message(banner, text, 'error');
    show(banner, Boolean(text));
}

function render_place() {
    const badge = $('backend-badge');
    let current;
    if (mode === 'local') {
        badge.textContent = 'Bu bilgisayarda';
        current = 'Kelimeleriniz şu anda bu bilgisayarda tutuluyor. Kendi bulut projenize bağlanırsanız web uygulaması ve ekran okuyucu kelimeleri orada tutar.';
    } else if (mode === 'cloud') {
        let host = backend.url;
        try { host = new URL(backend.url).host; } catch { /* shown as given */ }
        badge.textContent = `Bulutta: ${host}`;
        current = `Kelimeleriniz şu anda bulutta tutuluyor: ${backend.url}`;
    } else {
        current = 'Sözlüğün yeri şu anda bilinmiyor.';
    }
    show(badge, mode === 'local' || mode === 'cloud');
    $('settings-current').textContent = current;
}

function open_settings(open) {
    settings_open = open;
    if (open && mode === 'cloud' && !$('cloud-url').value && !$('cloud-key').value) {
        $('cloud-url').value = backend.url;
        $('cloud-key').value = backend.anon_key;
    }
    apply_visibility();
    if (open) $('cloud-url').focus();
}

const MAX_KEY_CHARS = 8192;

// The project address as the server should keep it, or null.
function project_url(text) {
    let url;
    try {
        url = new URL(text);
    } catch {
        return null;
    }
    if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.username || url.password) return null;
    return `${url.origin}${url.pathname.replace(/\/+$/, '')}`;
}

async function on_connect(event) {
    event.preventDefault();
    const message = $('settings-message');
    const url = project_url($('cloud-url').value.trim());
    const anon_key = $('cloud-key').value.trim();
    if (!url) {
        set_message(message, 'Geçerli bir proje adresi girin (https:// ile başlamalı).', 'error');
        return;
    }
    if (!anon_key || anon_key.length > MAX_KEY_CHARS || /\s/.test(anon_key)) {
        set_message(message, 'Projenin genel anahtarını (anon key) boşluksuz girin.', 'error');
        return;
    }
    $('cloud-connect').disabled = true;
    set_message(message, 'Proje denetleniyor…');
    const failure = await write_backend({ mode: 'cloud', url, anon_key });
    if (failure) {
        $('cloud-connect').disabled = false;
        set_message(message, `Bağlanılamadı: ${failure}`, 'error');
        return;
    }
    set_message(message, 'Bulut sözlüğüne bağlanıldı. Sayfa yenileniyor…', 'ok');
    reload_page();
}

async function on_use_local() {
    const message = $('settings-message');
    $('use-local').disabled = true;
    set_message(message, 'Bu bilgisayardaki sözlüğe geçiliyor…');
    const failure = await write_backend({ mode: 'local' });
    if (failure) {
        $('use-local').disabled = false;
        set_message(message, `Geçilemedi: ${failure}`, 'error');
        return;
    }
    set_message(message, 'Bu bilgisayardaki sözlüğe geçildi. Sayfa yenileniyor…', 'ok');
    reload_page();
}

async function on_move(dictionary) {
    if (moving || !signed_in()) return;
    const button = $('move-words');
    const progress = $('move-progress');
    const message = $('move-message');
    const cloud_user_id = session.user.id;
    moving = true;
    button.disabled = true;
    progress.value = 0;
    show(progress);
    set_message(message, 'Bu bilgisayardaki sözlük okunuyor…');
    let done = 0;
    let total = 0;
    try {
        const local = local_client({ on_store_error: show_store_error });
        const local_session = await local.session();
        if (local_session.error) throw new Error(local_session.error);
        const result = await move_local_words({
            local: local.client, local_user_id: local_session.user_id, cloud: supabase, cloud_user_id,
            on_progress: (n, of) => {
                done = n;
                total = of;
                progress.max = Math.max(1, of);
                progress.value = n;
                set_message(message, `Taşınıyor: ${n} / ${of} kelime`);
            },
        });
        set_message(message, result.words === 0 ? 'Bu bilgisayardaki sözlükte taşınacak kelime yok.'
            : `Taşıma tamamlandı: ${result.added} kelime eklendi, ${result.existing} kelime hesabınızda zaten vardı, `
              + `${result.answers} tekrar cevabı aktarıldı. Bu bilgisayardaki kelimeler yerinde duruyor.`, 'ok');
        if (session?.user?.id === cloud_user_id) dictionary.load(cloud_user_id);
    } catch (err) {
        const where = total ? ` (${done} / ${total})` : '';
        set_message(message, `Taşıma yarıda kaldı${where}. ${err?.message || ''} Yeniden başlattığınızda kaldığı yerden sürer.`, 'error');
    } finally {
        moving = false;
        button.disabled = false;
    }
}

const same_choice = (a, b) => a?.mode === b?.mode && a?.url === b?.url && a?.anon_key === b?.anon_key;

// Another tab (or the engine's user) may change the place: say so here.
async function watch_backend() {
    if (reloading || !backend || !server_up) return;
    const answer = await read_backend();
    if (answer.outcome === 'ok' && !same_choice(answer.choice, backend)) show($('backend-changed'));
}

async function main() {
    const logo = $('logo');
    logo.addEventListener('error', () => { logo.hidden = true; });

    const levels_ref = { view: null };
    const dictionary = new Dictionary({ on_change: () => levels_ref.view?.render() });
    const levels = new LevelsView({ dictionary });
    levels_ref.view = levels;
    const review = new ReviewView();

    $('launch-button').addEventListener('click', on_launch);
    for (const view of VIEWS) $(`tab-${view}`).addEventListener('click', () => select_tab(view, review));
    setup_export_menu(dictionary);
    $('auth-form').addEventListener('submit', on_auth_submit);
    $('auth-toggle').addEventListener('click', () => {
        signing_up = !signing_up;
        render_auth_mode();
    });
    $('sign-out').addEventListener('click', on_sign_out);
    $('settings-button').addEventListener('click', () => open_settings(!settings_open));
    $('settings-close').addEventListener('click', () => open_settings(false));
    $('cloud-form').addEventListener('submit', on_connect);
    $('use-local').addEventListener('click', on_use_local);
    $('move-words').addEventListener('click', () => on_move(dictionary));
    $('backend-reload').addEventListener('click', reload_page);
    window.addEventListener('beforeunload', (event) => {
        if (moving) event.preventDefault(); // a move cut short is finished by the next run, but say so
    });

    load_word_levels()
        .then((list) => {
            dictionary.set_word_levels(list);
            levels.set_levels(list);
        })
        .catch(() => levels.set_failed());

    probe_server().then(set_server_state);
    setInterval(() => probe_server().then((up) => {
        if (up !== server_up) set_server_state(up);
        else if (up) refresh_engine_status(); // the engine may have been closed or started since
        return watch_backend();
    }), SERVER_PROBE_INTERVAL_MS);

    const result = await init_backend({ on_store_error: show_store_error });
    mode = result.mode;
    render_place();

    if (mode === 'local') {
        // This computer's dictionary: no sign-in, the user of this OS account.
        apply_visibility();
        if (local_user.error) {
            show_store_error(local_user.error);
            set_message($('dict-message'), 'Sözlük açılamadı; nedeni yukarıda yazıyor.', 'error');
            return;
        }
        dictionary.load(local_user.id);
        review.set_user(local_user.id);
        return;
    }

    if (mode === 'none') {
        apply_visibility();
        $('auth-submit').disabled = true;
        set_message($('auth-error'), result.reason, 'error');
        show($('auth-error'));
        return;
    }

    // The form or the app shows once the stored session is known (the first event).
    // Every change of the session reaches the local server: sign-in, sign-out,
    // token refresh and the initial state on page load.
    supabase.auth.onAuthStateChange((event, next) => {
        push(next);
        // Backend calls must not run inside this callback: defer them.
        setTimeout(() => apply_session(next, dictionary, review), 0);
    });
    setInterval(push_current_session, SESSION_PUSH_INTERVAL_MS);
    document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') push_current_session();
    });
}

main();
