// Entry of the companion web app: sign-in, the three views, the engine start
// button, the reachability indicators and the session hand-over.

import { $, set_message, show } from './dom.js';
import { auth_error_text, backend_configured, supabase } from './backend.js';
import { Dictionary } from './dictionary.js';
import { download_csv } from './export.js';
import { LevelsView } from './levels.js';
import { launch_capture, open_protocol_link, probe_server, push_session } from './local-api.js';
import { ReviewView } from './review.js';
import { load_word_levels } from './vocab.js';

const SESSION_PUSH_INTERVAL_MS = 20000;
const SERVER_PROBE_INTERVAL_MS = 10000;

let session = null;
let server_up = null;
let signing_up = false;

function set_pill(id, state, text) {
    const pill = $(id);
    pill.dataset.state = state;
    pill.querySelector('.pill-text').textContent = text;
}

function set_server_state(up) {
    const was_up = server_up;
    server_up = up;
    set_pill('server-status', up ? 'ok' : 'down', up ? 'Yerel sunucu: bağlı' : 'Yerel sunucu: ulaşılamıyor');
    if (!up) set_pill('engine-status', 'down', 'Ekran okuyucu: ulaşılamıyor');
    else if ($('engine-status').dataset.state === 'down') set_pill('engine-status', 'unknown', 'Ekran okuyucu: durum bilinmiyor');
    // A restarted server has forgotten the session: hand it over again.
    if (up && was_up === false) push_current_session();
}

async function push(current) {
    const ok = await push_session(current);
    if (ok !== server_up) set_server_state(ok);
}

async function push_current_session() {
    if (!supabase) return push(null);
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
            set_server_state(true);
            set_pill('engine-status', 'ok', 'Ekran okuyucu: çalışıyor');
            show_banner(result.message || 'Ekran okuyucu başlatıldı.', 'ok');
        } else if (result.outcome === 'error') {
            set_server_state(true);
            set_pill('engine-status', 'down', 'Ekran okuyucu: başlatılamadı');
            show_banner(`Ekran okuyucu başlatılamadı: ${result.message}`, 'error');
        } else {
            set_server_state(false);
            set_pill('engine-status', 'unknown', 'Ekran okuyucu: bağlantıyla açılıyor');
            show_banner('Yerel sunucuya ulaşılamadı; Tolvaro bilgisayarınızda bağlantıyla açılıyor. Tarayıcı izin isterse onaylayın.', '');
            open_protocol_link();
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

function export_words(dictionary) {
    const words = dictionary.visible_words();
    if (words.length === 0) set_message($('dict-message'), 'Dışa aktarılacak kelime yok.', 'error');
    else download_csv(words);
}

function apply_session(next, dictionary, review) {
    const previous_user = session?.user?.id || null;
    session = next;
    const user = next?.user || null;
    show($('auth-view'), !user);
    show($('app-view'), Boolean(user));
    show($('sign-out'), Boolean(user));
    show($('user-email'), Boolean(user));
    $('user-email').textContent = user?.email || '';
    review.set_user(user?.id || null);
    if (!user) {
        dictionary.clear();
        return;
    }
    if (user.id !== previous_user) dictionary.load(user.id);
}

function main() {
    const logo = $('logo');
    logo.addEventListener('error', () => { logo.hidden = true; });

    const levels_ref = { view: null };
    const dictionary = new Dictionary({ on_change: () => levels_ref.view?.render() });
    const levels = new LevelsView({ dictionary });
    levels_ref.view = levels;
    const review = new ReviewView();

    $('launch-button').addEventListener('click', on_launch);
    for (const view of VIEWS) $(`tab-${view}`).addEventListener('click', () => select_tab(view, review));
    $('dict-export').addEventListener('click', () => export_words(dictionary));
    $('auth-form').addEventListener('submit', on_auth_submit);
    $('auth-toggle').addEventListener('click', () => {
        signing_up = !signing_up;
        render_auth_mode();
    });
    $('sign-out').addEventListener('click', on_sign_out);

    load_word_levels()
        .then((list) => {
            dictionary.set_word_levels(list);
            levels.set_levels(list);
        })
        .catch(() => levels.set_failed());

    probe_server().then(set_server_state);
    setInterval(() => probe_server().then((up) => { if (up !== server_up) set_server_state(up); }), SERVER_PROBE_INTERVAL_MS);

    if (!backend_configured()) {
        show($('auth-view'));
        $('auth-submit').disabled = true;
        set_message($('auth-error'), 'Bu kurulumda sözlük sunucusu yapılandırılmamış; giriş yapılamıyor.', 'error');
        show($('auth-error'));
        push(null);
        return;
    }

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
