#!/usr/bin/env bash
# Stands in for systemctl for the private Firebird server of tests/harness/services.d/firebird.sh: it speaks
# "start", "stop" and "show --property=LoadState --property=ActiveState" for the unit "firebird3.0" (or the
# name in TARNEL_TEST_FB_UNIT) and starts or stops that server (root folder in TARNEL_TEST_FB_ROOT), keeping
# its pid in server.pid. With TARNEL_TEST_FB_STOP_FAILS set, "stop" fails as a unit that cannot be stopped.
set -u
root=${TARNEL_TEST_FB_ROOT:?TARNEL_TEST_FB_ROOT is not set}
cmd=${1:-}
unit=${!#}
pidfile=$root/server.pid
port=$(sed -n 's/^RemoteServicePort = //p' "$root/firebird.conf")

if [ "$unit" != "${TARNEL_TEST_FB_UNIT:-firebird3.0}" ]; then
  [ "$cmd" = show ] && { echo "LoadState=not-found"; echo "ActiveState=inactive"; exit 0; }
  echo "Unit $unit.service not found." >&2
  exit 5
fi

server_pid() {
  local pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

case $cmd in
  start)
    server_pid >/dev/null && exit 0
    if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
      FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
        setsid setpriv --reuid=firebird --regid=firebird --init-groups -- /usr/sbin/firebird \
        >>"$root/server.log" 2>&1 </dev/null &
    else
      FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp setsid /usr/sbin/firebird \
        >>"$root/server.log" 2>&1 </dev/null &
    fi
    echo $! >"$pidfile"
    ;;
  stop)
    if [ -n "${TARNEL_TEST_FB_STOP_FAILS:-}" ]; then
      echo "Job for $unit.service canceled." >&2
      exit 1
    fi
    pid=$(server_pid) || exit 0
    kill "$pid"
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    # As systemd does once a unit's stop time-out has passed: a server whose shutdown hangs (seen now and then
    # late in full test runs) is killed.
    echo "$(date '+%F %T') stand-in: the server did not end within 10 s of SIGTERM; sending SIGKILL" >>"$root/server.log"
    kill -KILL "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 0.1
    done
    ;;
  show)
    echo "LoadState=loaded"
    if pid=$(server_pid); then
      if listening; then echo "ActiveState=active"; else echo "ActiveState=activating"; fi
    else
      echo "ActiveState=inactive"
    fi
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 1
    ;;
esac
