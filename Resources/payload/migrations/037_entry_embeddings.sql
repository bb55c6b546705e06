-- Room for each entry's embedding, where the server has the vector type.
do $$
begin
  if exists (select 1 from pg_type where typname = 'vector') then
    execute 'alter table public.entries add column embedding vector(3072)';
  end if;
end
$$;
