#!/usr/bin/env bash
# A private snmpd for the SNMP tests: its own configuration and persistent folder (no system files read or
# written), listening on one UDP port of 127.0.0.1 to 127.0.0.30 only (an agent on each address).
# Communities and version-3 users (MD5 and SHA authentication, DES and AES privacy) get passwords made for
# this run.
# snmpd_start exports:
#   TARNEL_TEST_SNMP_PORT        the agent's UDP port on 127.0.0.1
#   TARNEL_TEST_SNMP_COMMUNITY   the read community (versions 1 and 2c)
#   TARNEL_TEST_SNMP_AUTH_PASS   the authentication password of every version-3 user
#   TARNEL_TEST_SNMP_PRIV_PASS   the privacy password of the users with privacy
# Users: tnlnoauth (no authentication), tnlmd5 and tnlsha (authentication), tnldes (MD5 with DES),
# tnlaes (SHA with AES) and tnlsame (SHA with AES, the authentication password for both keys).
# TARNEL_TEST_SNMP_PORT chooses the port (default: a free one).

TARNEL_SNMPD_BIN=/usr/sbin/snmpd
TARNEL_SNMPD_ROOT=""
TARNEL_SNMPD_PID=""

_snmpd_free_udp_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

_snmpd_secret() {
  head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16
}

snmpd_start() {
  if [ ! -x "$TARNEL_SNMPD_BIN" ]; then
    echo "snmpd: not installed (scripts/setup installs snmpd)" >&2
    return 1
  fi
  local port=${TARNEL_TEST_SNMP_PORT:-$(_snmpd_free_udp_port)}
  TARNEL_SNMPD_ROOT=$(mktemp -d /tmp/tarnel-snmpd.XXXXXX)
  local root=$TARNEL_SNMPD_ROOT
  mkdir -p "$root/persist"
  chmod 0700 "$root" "$root/persist"

  local community auth priv
  community=c$(_snmpd_secret)
  auth=a$(_snmpd_secret)
  priv=p$(_snmpd_secret)
  local addresses="udp:127.0.0.1:$port" i
  for i in $(seq 2 30); do
    addresses="$addresses,udp:127.0.0.$i:$port"
  done
  cat >"$root/snmpd.conf" <<CONF
[snmp] persistentDir $root/persist
agentAddress $addresses
rocommunity $community 127.0.0.0/8
sysName tarnel-test-agent
sysLocation  Rack 7, O'Brien's loopback
sysContact tests@tarnel.invalid
createUser tnlnoauth
createUser tnlmd5 MD5 "$auth"
createUser tnlsha SHA "$auth"
createUser tnldes MD5 "$auth" DES "$priv"
createUser tnlaes SHA "$auth" AES "$priv"
createUser tnlsame SHA "$auth" AES "$auth"
rouser tnlnoauth noauth
rouser tnlmd5 auth
rouser tnlsha auth
rouser tnldes priv
rouser tnlaes priv
rouser tnlsame priv
# Values of every kind the tests format, under a private enterprise number.
override .1.3.6.1.4.1.99999.1.0 timeticks 4294967295
override .1.3.6.1.4.1.99999.2.0 octet_str ""
override .1.3.6.1.4.1.99999.3.0 integer -42
override .1.3.6.1.4.1.99999.4.0 object_id .1.3.6.1.4.1.99999
CONF
  chmod 0600 "$root/snmpd.conf"

  # -C: none of the system's configuration files; MIBS empty: no MIB files parsed.
  MIBS="" SNMP_PERSISTENT_DIR="$root/persist" \
    "$TARNEL_SNMPD_BIN" -f -C -c "$root/snmpd.conf" -Lf "$root/snmpd.log" -p "$root/snmpd.pid" \
    >"$root/stdout.log" 2>&1 &
  TARNEL_SNMPD_PID=$!

  local i
  for i in $(seq 1 100); do
    if ss -Hulnp "src 127.0.0.1:$port" 2>/dev/null | grep -q "pid=$TARNEL_SNMPD_PID,"; then
      export TARNEL_TEST_SNMP_PORT=$port
      export TARNEL_TEST_SNMP_COMMUNITY=$community
      export TARNEL_TEST_SNMP_AUTH_PASS=$auth
      export TARNEL_TEST_SNMP_PRIV_PASS=$priv
      echo "snmpd: listening on 127.0.0.1:$port (pid $TARNEL_SNMPD_PID, root $root)"
      return 0
    fi
    kill -0 "$TARNEL_SNMPD_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "snmpd: the agent did not start:" >&2
  cat "$root/snmpd.log" "$root/stdout.log" >&2 2>/dev/null
  snmpd_stop
  return 1
}

snmpd_stop() {
  if [ -n "$TARNEL_SNMPD_PID" ] && kill -0 "$TARNEL_SNMPD_PID" 2>/dev/null; then
    kill "$TARNEL_SNMPD_PID" 2>/dev/null
    local i
    for i in $(seq 1 50); do
      kill -0 "$TARNEL_SNMPD_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$TARNEL_SNMPD_PID" 2>/dev/null || true
    wait "$TARNEL_SNMPD_PID" 2>/dev/null || true
  fi
  TARNEL_SNMPD_PID=""
  if [ -n "$TARNEL_SNMPD_ROOT" ] && [ -d "$TARNEL_SNMPD_ROOT" ]; then
    rm -rf "$TARNEL_SNMPD_ROOT"
  fi
  TARNEL_SNMPD_ROOT=""
  unset TARNEL_TEST_SNMP_PORT TARNEL_TEST_SNMP_COMMUNITY TARNEL_TEST_SNMP_AUTH_PASS TARNEL_TEST_SNMP_PRIV_PASS
}
