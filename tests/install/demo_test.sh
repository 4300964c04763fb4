#!/usr/bin/env bash
# The demo against the built dastrel: every example script runs on the embedded demo database, and what the
# runs made stays in the named folder.
set -uo pipefail
repo=$1 dastrel=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # check <what> <command...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}

# The committed collection is what make-eqc builds from the readable parts beside it.
"$repo/examples/make-eqc" "$work/built.eqc"
check "examples/addresses.eqc matches make-eqc's output" cmp -s "$work/built.eqc" "$repo/examples/addresses.eqc"

out=$work/demo
TARNEL_DEMO_NO_BUILD=1 TARNEL_DEMO_DASTREL=$dastrel "$repo/scripts/demo" "$out" >"$work/console.txt" 2>&1
rc=$?
check "the demo exits 0 (got $rc)" test "$rc" = 0
exits=$(grep -o -- '-> exit code [0-9]*' "$work/console.txt" | awk '{print $4}' | tr '\n' ' ')
# usage, unknown kind, SQL, failing SQL, discovery, report, export, backup, blocked backup
check "the exit codes of every run (got: $exits)" test "$exits" = "0 1 0 1 0 0 0 0 1 "
check "the demo names its folder" grep -qF "Everything the demo made is in $out" "$work/console.txt"
check "the report is a PDF" bash -c "head -c 5 '$out/addresses.pdf' | grep -q '%PDF-'"
check "the report lists the addresses" bash -c "pdftotext '$out/addresses.pdf' - | grep -q 'printer.demo.test'"
check "the export has its caption row" grep -qx $'IP Address,Host Name,Address Type,Alive\r' "$out/addresses.csv"
check "the export has the subnet's six addresses" test "$(grep -c '^127\.000\.000\.' "$out/addresses.csv")" = 6
check "the backup archive is kept" bash -c "ls '$out'/backups/*.fbkz >/dev/null"
check "the database is kept" test -s "$out/demo.fdb"
for log in sql discovery report export backup; do
  check "logs/$log.txt is kept" test -s "$out/logs/$log.txt"
done
check "no run printed an error" bash -c "! grep -E 'ERROR|Unknown resultname' '$out'/logs/{sql,discovery,report,export}.txt"
check "the stale sentence is gone" bash -c "! grep -q 'not runnable' '$work/console.txt'"

# A second run into the same folder starts afresh; a folder the demo did not make is refused.
TARNEL_DEMO_NO_BUILD=1 TARNEL_DEMO_DASTREL=$dastrel "$repo/scripts/demo" "$out" >/dev/null 2>&1
check "a rerun into the demo's own folder succeeds" test $? = 0
mkdir "$work/mine" && touch "$work/mine/keep"
TARNEL_DEMO_NO_BUILD=1 TARNEL_DEMO_DASTREL=$dastrel "$repo/scripts/demo" "$work/mine" >/dev/null 2>&1
check "a foreign folder is refused" test $? = 2
check "a foreign folder is left alone" test -f "$work/mine/keep"

if ((fail)); then
  echo "--- demo console:"
  cat "$work/console.txt"
fi
exit $fail
