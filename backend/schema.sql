-- Tolvaro backend schema: the saved words of every user.
-- Applied to the backend project (a Supabase PostgreSQL database, whose `auth`
-- schema, auth.uid() and the roles anon and authenticated already exist).
-- Safe to apply again: every statement replaces or skips what is there.

create schema if not exists tolvaro_private;
revoke all on schema tolvaro_private from public;

-- Deployment knobs that clients must not see or change.
create table if not exists tolvaro_private.settings (
    name  text primary key,
    value text not null
);
insert into tolvaro_private.settings (name, value)
values ('daily_capture_limit', '50')
on conflict (name) do nothing;

create table if not exists public.words (
    id         bigint generated always as identity primary key,
    user_id    uuid not null default auth.uid() references auth.users (id) on delete cascade,
    english    text not null check (btrim(english) <> ''),
    turkish    text not null default '',
    example    text not null default '',
    level      text not null default '',
    category   text not null default '',
    language   text not null default '',
    word_type  text not null default '',
    notes      text not null default '',
    source     text not null default '',
    created_at timestamptz not null default now()
);

-- One row per word and user, whatever the letter case; a second insert is a
-- unique violation, which the REST interface answers with 409.
create unique index if not exists words_user_english_key
    on public.words (user_id, lower(english));
create index if not exists words_user_created_idx
    on public.words (user_id, created_at desc);

alter table public.words enable row level security;

drop policy if exists words_select_own on public.words;
create policy words_select_own on public.words
    for select to authenticated using (user_id = auth.uid());
drop policy if exists words_insert_own on public.words;
create policy words_insert_own on public.words
    for insert to authenticated with check (user_id = auth.uid());
drop policy if exists words_delete_own on public.words;
create policy words_delete_own on public.words
    for delete to authenticated using (user_id = auth.uid());

revoke all on public.words from anon, authenticated;
grant select, insert, delete on public.words to authenticated;

-- Every new row is stamped with the server's time, so that a client cannot
-- back-date rows past the daily limit. Screen captures may add only so many
-- words per user and UTC day. The count runs with the owner's rights so that
-- it sees every row of the user, and an advisory lock per user keeps two
-- concurrent inserts from both slipping in.
create or replace function tolvaro_private.words_before_insert()
returns trigger
language plpgsql
security definer
set search_path = pg_catalog, public
as $$
declare
    day_start timestamptz := date_trunc('day', now() at time zone 'utc') at time zone 'utc';
    cap       integer;
    used      integer;
begin
    new.created_at := now();
    -- Rows for someone else are left to the row-level security check.
    if new.source is distinct from 'capture' or new.user_id is distinct from coalesce(auth.uid(), new.user_id) then
        return new;
    end if;
    select value::integer into cap
      from tolvaro_private.settings where name = 'daily_capture_limit';
    if cap is null then
        return new;
    end if;
    perform pg_advisory_xact_lock(hashtextextended('tolvaro.capture:' || new.user_id::text, 0));
    select count(*) into used
      from public.words
     where user_id = new.user_id and source = 'capture' and created_at >= day_start;
    if used >= cap then
        raise exception 'daily_capture_limit_exceeded'
            using errcode = 'P0001',
                  detail = format('%s of %s words captured today', used, cap),
                  hint = 'The limit resets at midnight UTC.';
    end if;
    return new;
end;
$$;
revoke all on function tolvaro_private.words_before_insert() from public;

drop trigger if exists words_before_insert on public.words;
create trigger words_before_insert
    before insert on public.words
    for each row execute function tolvaro_private.words_before_insert();

-- Review scheduling (FSRS). The web app computes each answer's new state and
-- writes it as one review_log row; a trigger keeps the word's current state in
-- word_reviews, so the log and the state change in the same transaction. A
-- word without a word_reviews row has never been reviewed: a new card.

create table if not exists public.word_reviews (
    word_id        bigint primary key references public.words (id) on delete cascade,
    user_id        uuid not null default auth.uid() references auth.users (id) on delete cascade,
    due            timestamptz not null,
    stability      double precision not null check (stability >= 0),
    difficulty     double precision not null check (difficulty >= 0),
    elapsed_days   integer not null default 0 check (elapsed_days >= 0),
    scheduled_days integer not null default 0 check (scheduled_days >= 0),
    learning_steps integer not null default 0 check (learning_steps >= 0),
    reps           integer not null default 0 check (reps >= 0),
    lapses         integer not null default 0 check (lapses >= 0),
    state          smallint not null check (state between 0 and 3),
    last_review    timestamptz,
    updated_at     timestamptz not null default now()
);
create index if not exists word_reviews_user_due_idx
    on public.word_reviews (user_id, due);

-- One row per answer: the rating, when it was given, the state the card was
-- in, and the state it left the card in.
create table if not exists public.review_log (
    id             bigint generated always as identity primary key,
    word_id        bigint not null references public.words (id) on delete cascade,
    user_id        uuid not null default auth.uid() references auth.users (id) on delete cascade,
    rating         smallint not null check (rating between 1 and 4),
    previous_state smallint not null check (previous_state between 0 and 3),
    reviewed_at    timestamptz not null,
    due            timestamptz not null,
    stability      double precision not null check (stability >= 0),
    difficulty     double precision not null check (difficulty >= 0),
    elapsed_days   integer not null default 0 check (elapsed_days >= 0),
    scheduled_days integer not null default 0 check (scheduled_days >= 0),
    learning_steps integer not null default 0 check (learning_steps >= 0),
    reps           integer not null default 0 check (reps >= 0),
    lapses         integer not null default 0 check (lapses >= 0),
    state          smallint not null check (state between 0 and 3),
    created_at     timestamptz not null default now()
);
create index if not exists review_log_user_reviewed_idx
    on public.review_log (user_id, reviewed_at);
create index if not exists review_log_word_idx
    on public.review_log (word_id);

-- Per-user review settings; no row means the defaults.
create table if not exists public.review_settings (
    user_id           uuid primary key default auth.uid() references auth.users (id) on delete cascade,
    new_cards_per_day integer not null default 20 check (new_cards_per_day between 0 and 1000)
);

alter table public.word_reviews enable row level security;
alter table public.review_log enable row level security;
alter table public.review_settings enable row level security;

-- Review rows belong to the owner of the word as well as to the user: a word
-- id of someone else's is refused even with one's own user_id.
drop policy if exists word_reviews_select_own on public.word_reviews;
create policy word_reviews_select_own on public.word_reviews
    for select to authenticated using (user_id = auth.uid());
drop policy if exists word_reviews_insert_own on public.word_reviews;
create policy word_reviews_insert_own on public.word_reviews
    for insert to authenticated with check (
        user_id = auth.uid()
        and exists (select 1 from public.words w where w.id = word_id and w.user_id = auth.uid()));
drop policy if exists word_reviews_update_own on public.word_reviews;
create policy word_reviews_update_own on public.word_reviews
    for update to authenticated using (user_id = auth.uid()) with check (
        user_id = auth.uid()
        and exists (select 1 from public.words w where w.id = word_id and w.user_id = auth.uid()));
drop policy if exists word_reviews_delete_own on public.word_reviews;
create policy word_reviews_delete_own on public.word_reviews
    for delete to authenticated using (user_id = auth.uid());

drop policy if exists review_log_select_own on public.review_log;
create policy review_log_select_own on public.review_log
    for select to authenticated using (user_id = auth.uid());
drop policy if exists review_log_insert_own on public.review_log;
create policy review_log_insert_own on public.review_log
    for insert to authenticated with check (
        user_id = auth.uid()
        and exists (select 1 from public.words w where w.id = word_id and w.user_id = auth.uid()));

drop policy if exists review_settings_select_own on public.review_settings;
create policy review_settings_select_own on public.review_settings
    for select to authenticated using (user_id = auth.uid());
drop policy if exists review_settings_insert_own on public.review_settings;
create policy review_settings_insert_own on public.review_settings
    for insert to authenticated with check (user_id = auth.uid());
drop policy if exists review_settings_update_own on public.review_settings;
create policy review_settings_update_own on public.review_settings
    for update to authenticated using (user_id = auth.uid()) with check (user_id = auth.uid());

-- The log is append-only for clients; it goes with its word.
revoke all on public.word_reviews, public.review_log, public.review_settings from anon, authenticated;
grant select, insert, update, delete on public.word_reviews to authenticated;
grant select, insert on public.review_log to authenticated;
grant select, insert, update on public.review_settings to authenticated;

-- Copies an answer's resulting state into word_reviews. It runs with the
-- caller's rights, so the policies above apply. When two tabs answer the same
-- card, the answer given later wins whichever write arrives last; the row
-- lock of the upsert keeps the state one answer's, never a mix.
create or replace function tolvaro_private.review_log_after_insert()
returns trigger
language plpgsql
security invoker
set search_path = pg_catalog, public
as $$
begin
    insert into public.word_reviews as r
        (word_id, user_id, due, stability, difficulty, elapsed_days, scheduled_days,
         learning_steps, reps, lapses, state, last_review, updated_at)
    values
        (new.word_id, new.user_id, new.due, new.stability, new.difficulty, new.elapsed_days, new.scheduled_days,
         new.learning_steps, new.reps, new.lapses, new.state, new.reviewed_at, now())
    on conflict (word_id) do update set
        user_id = excluded.user_id,
        due = excluded.due,
        stability = excluded.stability,
        difficulty = excluded.difficulty,
        elapsed_days = excluded.elapsed_days,
        scheduled_days = excluded.scheduled_days,
        learning_steps = excluded.learning_steps,
        reps = excluded.reps,
        lapses = excluded.lapses,
        state = excluded.state,
        last_review = excluded.last_review,
        updated_at = excluded.updated_at
    where r.last_review is null or r.last_review <= excluded.last_review;
    return null;
end;
$$;
revoke all on function tolvaro_private.review_log_after_insert() from public;

drop trigger if exists review_log_after_insert on public.review_log;
create trigger review_log_after_insert
    after insert on public.review_log
    for each row execute function tolvaro_private.review_log_after_insert();

