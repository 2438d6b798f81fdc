-- The part of a Supabase project's `auth` schema that the words schema and the
-- stand-in rely on. Applied only to local test clusters, never to a project.

do $$
begin
    if not exists (select from pg_roles where rolname = 'anon') then
        create role anon nologin noinherit;
    end if;
    if not exists (select from pg_roles where rolname = 'authenticated') then
        create role authenticated nologin noinherit;
    end if;
end;
$$;

create schema if not exists auth;
grant usage on schema auth to anon, authenticated;
grant usage on schema public to anon, authenticated;

create table if not exists auth.users (
    id                 uuid primary key default gen_random_uuid(),
    email              text not null unique,
    encrypted_password text not null,
    created_at         timestamptz not null default now()
);
revoke all on auth.users from public, anon, authenticated;

-- The signed-in user: the `sub` claim of the request's JWT, which the REST
-- layer places in the transaction setting request.jwt.claims.
create or replace function auth.uid()
returns uuid
language sql
stable
as $$
    select nullif(nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub', '')::uuid
$$;

create or replace function auth.role()
returns text
language sql
stable
as $$
    select nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role'
$$;
