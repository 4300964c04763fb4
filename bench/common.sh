# Shared by the benchmarks: the build, timing, a fresh product database, and the ratio line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A Release build of its own (BENCH_BUILD_DIR), so a Debug build in build/ is never what gets measured.
bench_build="${BENCH_BUILD_DIR:-$root/build-bench}"
dastrel="$bench_build/bin/dastrel"
cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$bench_build" --target dastrel >/dev/null
# dastrel pauses 2 s before it ends, as the scheduled-task runs always did.
exit_pause=2.0
runs=${BENCH_RUNS:-3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }

# Seconds a command takes, its output discarded; fails the benchmark when the command fails.
time_of() {
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' 
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# Creates a database from the product schema through the embedded engine.
create_product_db() {
  {
    echo "create database '$1' user SYSDBA;"
    cat "$root/tests/fixtures/product_schema.sql"
    echo "commit;"
  } >"$work/create.sql"
  isql-fb -q -i "$work/create.sql"
}

# A product database of about 150 MB: the schema and 110,000 rows of 1,000 characters.
create_big_db() {
  create_product_db "$1"
  cat >"$work/fill.sql" <<'SQL'
create table BENCH_FILL (ID integer, PAD varchar(1000));
commit;
set term ^ ;
execute block as
declare i integer = 0;
begin
  while (i < 110000) do
  begin
    insert into BENCH_FILL values (:i, rpad('', 1000, cast(:i as varchar(12))));
    i = i + 1;
  end
end^
set term ; ^
commit;
SQL
  isql-fb -q -user SYSDBA -i "$work/fill.sql" "$1"
  local size
  size=$(stat -c %s "$1")
  echo "database: $((size / 1024 / 1024)) MB"
  [ "$size" -ge $((100 * 1024 * 1024)) ] || { echo "the database is smaller than 100 MB" >&2; exit 1; }
}

report() {  # name, dastrel seconds, peer name, peer seconds
  awk -v name="$1" -v d="$2" -v peer="$3" -v p="$4" -v pause="$exit_pause" 'BEGIN {
    printf "%s: dastrel %.3f s (%.3f s without its fixed %.1f s exit pause), %s %.3f s\n", name, d, d - pause, pause, peer, p
    printf "ratio dastrel / %s: %.2f (without the exit pause: %.2f)\n", peer, d / p, (d - pause) / p
  }'
}
