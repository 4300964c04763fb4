#!/usr/bin/env bash
# A Firebird server of a test's own, which the test may stop, kill or fill the log of without disturbing the
# run's server: started on the port given, it prints "KEY=value" lines (those firebird_start exports, and
# TARNEL_TEST_FB_PID), then "ready", and runs until SIGTERM, SIGINT or its standard input closes, when it
# stops the server and removes its root folder. With "own-log" as second argument the server keeps its log
# in its root (firebird.log there; root only).
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=services.d/firebird.sh
source "$here/services.d/firebird.sh"
export TARNEL_TEST_FB_PORT=${1:?port}
[ "${2:-}" = own-log ] && export TARNEL_TEST_FB_OWN_LOG=1
firebird_start >&2 || exit 1
trap 'firebird_stop >&2; exit 0' TERM INT EXIT
env | grep '^TARNEL_TEST_FB_\(SERVER\|PASSWORD\|DATADIR\|ROOT\)='
echo "TARNEL_TEST_FB_PID=$TARNEL_FB_PID"
echo ready
# Until the test lets go of us (our input closes) or signals us.
while read -r _; do :; done
