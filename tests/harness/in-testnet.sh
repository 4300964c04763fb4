#!/usr/bin/env bash
# Runs a test program inside the test network's probe namespace (tests/harness/services.d/testnet.sh) and
# tells it so through TARNEL_TEST_NET_READY. Without that network the program runs as it is and its network
# tests skip: they never fall back to the machine's own networks.
if [ -n "${TARNEL_TEST_NETNS:-}" ] && [ -e "/run/netns/$TARNEL_TEST_NETNS" ]; then
  export TARNEL_TEST_NET_READY=1
  exec ip netns exec "$TARNEL_TEST_NETNS" "$@"
fi
unset TARNEL_TEST_NET_READY
exec "$@"
