# Sourced by scripts/pg-test-env and scripts/run: installs the test stand-in
# "vector" extension where the server looks for extensions (as root), never
# over a real pgvector. Needs $here (the repository) and a pg_config path in
# its first argument. Prints what it did.
install_vector_standin() {
  local pg_config="$1"
  local src="$here/Resources/testing/postgres-extension"
  local share
  share="$("$pg_config" --sharedir)/extension"
  if [ -f "$share/vector.control" ] && ! grep -q 'vesk-yorv test stand-in' "$share/vector.control"; then
    echo "$share/vector.control is a real pgvector; using it"
    return
  fi
  local f
  for f in "$src"/vector.control "$src"/vector--*.sql; do
    if ! cmp -s "$f" "$share/$(basename "$f")"; then
      install -m 0644 "$f" "$share/$(basename "$f")"
    fi
  done
  echo "the test stand-in vector extension is installed in $share (no real pgvector there)"
}
