-- The library's entries: one row per indexed piece of a session log.
create table public.entries (
  id bigserial primary key,
  source text not null,
  session text,
  body text not null,
  created_at timestamptz not null default now()
);
create index entries_source_idx on public.entries (source);
