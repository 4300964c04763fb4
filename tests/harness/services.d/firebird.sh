#!/usr/bin/env bash
# A private Firebird 3 server for the tests that need TCP: its own root folder (configuration, security
# database, lock folder), listening on loopback only, with a SYSDBA password this script sets.
# firebird_start exports:
#   TARNEL_TEST_FB_SERVER    host/port, e.g. 127.0.0.1/3051
#   TARNEL_TEST_FB_PASSWORD  SYSDBA's password on that server
#   TARNEL_TEST_FB_DATADIR   a folder the server's user may write to; test databases go below it
#   TARNEL_TEST_FB_ROOT      the server's root folder (firebird.conf, databases.conf, security3.fdb); the
#                            server's pid is in server.pid there, kept by firebird-systemctl.sh when a test
#                            stops and starts the server
# TARNEL_TEST_FB_PORT chooses the port (default 3051). With TARNEL_TEST_FB_OWN_LOG set (root only), the server
# keeps its log in firebird.log of its root rather than in the machine's log, which every server shares.

TARNEL_FB_LIBROOT=/usr/lib/x86_64-linux-gnu/firebird/3.0
TARNEL_FB_SERVER_BIN=/usr/sbin/firebird
# Where Debian's server writes its log, shared by every server of the machine.
export TARNEL_FB_SYSTEM_LOG=/var/log/firebird/firebird3.0.log
TARNEL_FB_ROOT=""
TARNEL_FB_PID=""

# Becomes a command run as the server's user (firebird when we are root, else ourselves); call it in a
# background subshell so the recorded pid is the server's.
_firebird_as_server_user() {
  if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
    exec setpriv --reuid=firebird --regid=firebird --init-groups -- "$@"
  else
    exec "$@"
  fi
}

# As _firebird_as_server_user, with the file $1 mounted over the server's log (root only).
_firebird_with_own_log() {
  local log=$1
  shift
  exec unshare --mount --propagation private -- /bin/sh -c \
    'mount --bind "$0" "$TARNEL_FB_SYSTEM_LOG" && exec setpriv --reuid=firebird --regid=firebird --init-groups -- "$@"' \
    "$log" "$@"
}

firebird_start() {
  local port=${TARNEL_TEST_FB_PORT:-3051}
  local libroot=$TARNEL_FB_LIBROOT
  if [ ! -x "$TARNEL_FB_SERVER_BIN" ] || [ ! -d "$libroot/plugins" ]; then
    echo "firebird: the Firebird 3.0 server is not installed (scripts/setup installs firebird3.0-server)" >&2
    return 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "firebird: port $port on 127.0.0.1 is already in use; set TARNEL_TEST_FB_PORT" >&2
    return 1
  fi

  TARNEL_FB_ROOT=$(mktemp -d /tmp/tarnel-fbserver.XXXXXX)
  local root=$TARNEL_FB_ROOT
  mkdir -p "$root/lock" "$root/data" "$root/tmp"
  # The engine's own files stay shared read-only; configuration and security database are ours.
  local f
  for f in plugins intl lib UDF firebird.msg; do
    [ -e "$libroot/$f" ] && ln -s "$libroot/$f" "$root/$f"
  done
  cp "$libroot/plugins.conf" "$root/plugins.conf"
  [ -e "$libroot/fbtrace.conf" ] && cp "$libroot/fbtrace.conf" "$root/fbtrace.conf"
  cat >"$root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
ServerMode = Super
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
Providers = Remote, Engine12, Loopback
CONF
  cat >"$root/databases.conf" <<CONF
security.db = $root/security3.fdb
CONF

  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  # A new security database, and SYSDBA's password in it, through the embedded engine under our configuration.
  if ! FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp isql-fb -q -user SYSDBA \
      >"$root/setup.log" 2>&1 <<SQL
create database '$root/security3.fdb';
create user SYSDBA password '$password' using plugin Srp;
commit;
SQL
  then
    echo "firebird: setting the SYSDBA password failed:" >&2
    cat "$root/setup.log" >&2
    firebird_stop
    return 1
  fi
  if [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1; then
    chown -R firebird:firebird "$root"
    chmod 0750 "$root"
    chmod 0770 "$root/data"
  fi

  if [ -n "${TARNEL_TEST_FB_OWN_LOG:-}" ]; then
    # The server's log (its place is built in) becomes a file of its root, in a mount namespace of its own.
    : >"$root/firebird.log"
    [ "$(id -u)" -eq 0 ] && id firebird >/dev/null 2>&1 && chown firebird:firebird "$root/firebird.log"
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
      _firebird_with_own_log "$root/firebird.log" "$TARNEL_FB_SERVER_BIN" >"$root/server.log" 2>&1 &
  else
    FIREBIRD=$root FIREBIRD_LOCK=$root/lock FIREBIRD_TMP=$root/tmp \
      _firebird_as_server_user "$TARNEL_FB_SERVER_BIN" >"$root/server.log" 2>&1 &
  fi
  TARNEL_FB_PID=$!
  echo "$TARNEL_FB_PID" >"$root/server.pid"

  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      export TARNEL_TEST_FB_SERVER="127.0.0.1/$port"
      export TARNEL_TEST_FB_PASSWORD="$password"
      export TARNEL_TEST_FB_DATADIR="$root/data"
      export TARNEL_TEST_FB_ROOT="$root"
      echo "firebird: listening on 127.0.0.1/$port (pid $TARNEL_FB_PID, root $root)"
      return 0
    fi
    if ! kill -0 "$TARNEL_FB_PID" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "firebird: the server did not start:" >&2
  cat "$root/server.log" >&2
  firebird_stop
  return 1
}

firebird_stop() {
  # A test may have restarted the server under a new pid.
  if [ -n "$TARNEL_FB_ROOT" ] && [ -s "$TARNEL_FB_ROOT/server.pid" ]; then
    TARNEL_FB_PID=$(cat "$TARNEL_FB_ROOT/server.pid")
  fi
  if [ -n "$TARNEL_FB_PID" ] && kill -0 "$TARNEL_FB_PID" 2>/dev/null; then
    kill "$TARNEL_FB_PID" 2>/dev/null
    local i
    for i in $(seq 1 50); do
      kill -0 "$TARNEL_FB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$TARNEL_FB_PID" 2>/dev/null || true
    wait "$TARNEL_FB_PID" 2>/dev/null || true
  fi
  TARNEL_FB_PID=""
  if [ -n "$TARNEL_FB_ROOT" ] && [ -d "$TARNEL_FB_ROOT" ]; then
    # Servers the systemctl stand-in had to kill, for the run's log.
    grep -h "stand-in:" "$TARNEL_FB_ROOT/server.log" >&2 2>/dev/null || true
    rm -rf "$TARNEL_FB_ROOT"
  fi
  TARNEL_FB_ROOT=""
  unset TARNEL_TEST_FB_SERVER TARNEL_TEST_FB_PASSWORD TARNEL_TEST_FB_DATADIR TARNEL_TEST_FB_ROOT
}
