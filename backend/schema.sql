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
