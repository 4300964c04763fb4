#!/usr/bin/env bash
# Stands in for the init script of the private Firebird server, where a program under test looks for it as
# /etc/init.d/<unit> (a copy in a mount namespace of the test's own): "start" and "stop" go to the systemctl
# stand-in named in TARNEL_TEST_FB_SYSTEMCTL, "status" answers with the LSB codes (0 running, 3 stopped).
set -u
systemctl=${TARNEL_TEST_FB_SYSTEMCTL:?TARNEL_TEST_FB_SYSTEMCTL is not set}
unit=${TARNEL_TEST_FB_UNIT:-firebird3.0}
case ${1:-} in
  start | stop) exec "$systemctl" "$1" -- "$unit" ;;
  status)
    "$systemctl" show --property=ActiveState -- "$unit" | grep -qx 'ActiveState=active' && exit 0
    exit 3
    ;;
  *)
    echo "Usage: $0 {start|stop|status}" >&2
    exit 2
    ;;
esac
