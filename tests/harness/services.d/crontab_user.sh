#!/usr/bin/env bash
# A throwaway system user whose crontab the scheduler tests install and read back with the real crontab
# program, so the tests never touch the crontab of the person running them. "crontab -u" needs root: without
# it the tests call crontab through a sudo wrapper.
# Exports TARNEL_CRONTAB_TEST_USER and TARNEL_CRONTAB_TEST_PROGRAM.

crontab_user_start() {
  CRONTAB_TEST_SUDO=""
  CRONTAB_TEST_DIR=""
  TARNEL_CRONTAB_TEST_PROGRAM=$(command -v crontab) || { echo "crontab_user: no crontab program" >&2; return 1; }
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "crontab_user: need root or sudo for a throwaway user" >&2; return 1; }
    CRONTAB_TEST_SUDO="sudo -n"
    CRONTAB_TEST_DIR=$(mktemp -d)
    printf '#!/bin/sh\nexec sudo -n %s "$@"\n' "$TARNEL_CRONTAB_TEST_PROGRAM" > "$CRONTAB_TEST_DIR/crontab"
    chmod 0755 "$CRONTAB_TEST_DIR/crontab"
    TARNEL_CRONTAB_TEST_PROGRAM="$CRONTAB_TEST_DIR/crontab"
  fi
  TARNEL_CRONTAB_TEST_USER="tnlcron$$"
  $CRONTAB_TEST_SUDO useradd --system --no-create-home --shell /usr/sbin/nologin "$TARNEL_CRONTAB_TEST_USER" \
    || return 1
  export TARNEL_CRONTAB_TEST_USER TARNEL_CRONTAB_TEST_PROGRAM
}

crontab_user_stop() {
  [ -n "${TARNEL_CRONTAB_TEST_USER:-}" ] || return 0
  $CRONTAB_TEST_SUDO crontab -u "$TARNEL_CRONTAB_TEST_USER" -r 2>/dev/null || true
  $CRONTAB_TEST_SUDO userdel "$TARNEL_CRONTAB_TEST_USER" || true
  [ -z "$CRONTAB_TEST_DIR" ] || rm -rf "$CRONTAB_TEST_DIR"
  unset TARNEL_CRONTAB_TEST_USER TARNEL_CRONTAB_TEST_PROGRAM
}
