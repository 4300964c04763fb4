#!/usr/bin/env bash
# The test network: network namespaces joined by veth pairs, and nothing else. A "probe" namespace holds a
# bridge (10.200.0.1/24, fd54:6e6c:7072::1/64) to which three peer namespaces are linked: a peer that answers
# pings (.10), one that drops them (.20) and dnsmasq with forward and reverse records (.53). The probe
# namespace gets its own resolv.conf naming dnsmasq (ip netns exec mounts /etc/netns/<name>/resolv.conf).
# Nothing here has a default route, and no interface or address is ever added to the machine's own namespace.
# 10.202.0.0/20 is routed to the answering peer, which takes every address of it as its own, so all 4,094
# hosts of that /20 answer (for sweeps of many threads); nothing else answers for it.
# Reverse records of .41 to .45 name no host (a blank, DEL, a dot inside a label, markup and quotes, a C1
# control); .46 names one with an underscore and a hyphen.
# testnet_start exports (only when the network was made):
#   TARNEL_TEST_NETNS          the probe namespace; tests/harness/in-testnet.sh runs test programs in it
#   TARNEL_TEST_NETNS_PEER     the answering peer's namespace (for captures there)
# Without the rights to make namespaces it exports nothing and the network tests skip.

TESTNET_PREFIX=""
TESTNET_DNSMASQ_PID=""

testnet_ns() { echo "${TESTNET_PREFIX}-$1"; }

# Links namespace $1 to the probe namespace's bridge with its end named eth0, addresses .$2.
_testnet_link_peer() {
  local role=$1 host=$2 probe peer
  probe=$(testnet_ns probe)
  peer=$(testnet_ns "$role")
  ip netns add "$peer" || return 1
  ip -n "$probe" link add "v$role" type veth peer name eth0 netns "$peer" || return 1
  ip -n "$probe" link set "v$role" master br0 up || return 1
  ip -n "$peer" link set lo up || return 1
  ip -n "$peer" link set eth0 up || return 1
  ip -n "$peer" addr add "10.200.0.$host/24" dev eth0 || return 1
  ip -n "$peer" addr add "fd54:6e6c:7072::$host/64" dev eth0 nodad || return 1
}

testnet_start() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "testnet: not root: no test network, the network tests will skip"
    return 0
  fi
  command -v ip >/dev/null || { echo "testnet: no ip program: the network tests will skip"; return 0; }
  TESTNET_PREFIX="tnlnet$$"
  local probe
  probe=$(testnet_ns probe)
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "testnet: cannot make network namespaces here: the network tests will skip"
    TESTNET_PREFIX=""
    return 0
  fi
  if ! _testnet_build; then
    echo "testnet: building the test network failed: the network tests will skip" >&2
    testnet_stop
    return 0
  fi
  export TARNEL_TEST_NETNS="$probe"
  export TARNEL_TEST_NETNS_PEER
  TARNEL_TEST_NETNS_PEER=$(testnet_ns peer)
  echo "testnet: namespaces ${TESTNET_PREFIX}-{probe,peer,silent,dns} on 10.200.0.0/24"
}

_testnet_build() {
  local probe
  probe=$(testnet_ns probe)
  ip -n "$probe" link set lo up || return 1
  ip -n "$probe" link add br0 type bridge || return 1
  # Forward at once: a bridge that waits for spanning tree would swallow the first packets.
  ip -n "$probe" link set br0 type bridge forward_delay 0 stp_state 0 || return 1
  ip -n "$probe" link set br0 up || return 1
  ip -n "$probe" addr add 10.200.0.1/24 dev br0 || return 1
  ip -n "$probe" addr add fd54:6e6c:7072::1/64 dev br0 nodad || return 1
  # Unprivileged ICMP datagram sockets for every group, as a desktop system has them.
  ip netns exec "$probe" sysctl -q -w net.ipv4.ping_group_range="0 2147483647" || return 1
  _testnet_link_peer peer 10 || return 1
  _testnet_link_peer silent 20 || return 1
  _testnet_link_peer dns 53 || return 1
  ip netns exec "$(testnet_ns silent)" sysctl -q -w net.ipv4.icmp_echo_ignore_all=1 || return 1
  ip netns exec "$(testnet_ns silent)" sysctl -q -w net.ipv6.icmp.echo_ignore_all=1 || return 1
  # A range behind the answering peer (which does not forward): off the link, but still inside the test network.
  ip -n "$probe" route add 10.201.0.0/24 via 10.200.0.10 || return 1
  ip -n "$probe" route add 10.202.0.0/20 via 10.200.0.10 || return 1
  ip -n "$(testnet_ns peer)" route add local 10.202.0.0/20 dev lo || return 1
  if ip -n "$probe" route show default | grep -q . || ip -n "$probe" -6 route show default | grep -q .; then
    echo "testnet: the probe namespace has a default route" >&2
    return 1
  fi

  mkdir -p "/etc/netns/$probe" || return 1
  printf 'nameserver 10.200.0.53\n' >"/etc/netns/$probe/resolv.conf" || return 1

  local dns
  dns=$(testnet_ns dns)
  command -v dnsmasq >/dev/null || { echo "testnet: no dnsmasq" >&2; return 1; }
  ip netns exec "$dns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --no-poll \
    --user=root --pid-file= --listen-address=10.200.0.53 --listen-address=fd54:6e6c:7072::53 \
    --bind-interfaces --port=53 --log-facility=- \
    --domain=tnl.test --local=/tnl.test/ --local=/0.200.10.in-addr.arpa/ \
    --host-record=peer.tnl.test,10.200.0.10,fd54:6e6c:7072::10 \
    --host-record=silent.tnl.test,10.200.0.20 \
    --host-record=ns1.tnl.test,10.200.0.53 \
    --host-record=two.tnl.test,10.200.0.30 --host-record=two.tnl.test,10.200.0.31 \
    --cname=alias.tnl.test,peer.tnl.test \
    --ptr-record=40.0.200.10.in-addr.arpa,"" \
    --mx-host=tnl.test,mail.tnl.test,10 \
    --txt-record=peer.tnl.test,"first text","second" \
    --dns-rr=tnl.test,2,036e733103746e6c047465737400 \
    --dns-rr=peer.tnl.test,13,03783836054c696e7578 \
    --dns-rr=tnl.test,6,036e733103746e6c0474657374000561646d696e03746e6c0474657374000000000700000e1000000258000151800000003c \
    --dns-rr=rr.tnl.test,3,03626f7803746e6c047465737400 --dns-rr=rr.tnl.test,4,03626f7803746e6c047465737400 \
    --dns-rr=rr.tnl.test,7,03626f7803746e6c047465737400 --dns-rr=rr.tnl.test,8,03626f7803746e6c047465737400 \
    --dns-rr=rr.tnl.test,9,03626f7803746e6c047465737400 --dns-rr=rr.tnl.test,11,0ac8000a0640000001 \
    --dns-rr=rr.tnl.test,14,05726d61696c03746e6c04746573740005656d61696c03746e6c047465737400 \
    --dns-rr=41.0.200.10.in-addr.arpa,12,05657620696c03746e6c047465737400 \
    --dns-rr=42.0.200.10.in-addr.arpa,12,05686f7f737403746e6c047465737400 \
    --dns-rr=43.0.200.10.in-addr.arpa,12,03612e6203746e6c047465737400 \
    --dns-rr=44.0.200.10.in-addr.arpa,12,063c623e27782203746e6c047465737400 \
    --dns-rr=45.0.200.10.in-addr.arpa,12,05686f85737403746e6c047465737400 \
    --dns-rr=46.0.200.10.in-addr.arpa,12,0764635f30312d6103746e6c047465737400 \
    >/dev/null 2>&1 &
  TESTNET_DNSMASQ_PID=$!
  local i
  for i in $(seq 1 50); do
    if ip netns exec "$dns" ss -lun 2>/dev/null | grep -q '10.200.0.53:53'; then
      return 0
    fi
    kill -0 "$TESTNET_DNSMASQ_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "testnet: dnsmasq did not start" >&2
  return 1
}

testnet_stop() {
  if [ -n "$TESTNET_DNSMASQ_PID" ]; then
    kill "$TESTNET_DNSMASQ_PID" 2>/dev/null || true
    wait "$TESTNET_DNSMASQ_PID" 2>/dev/null || true
    TESTNET_DNSMASQ_PID=""
  fi
  [ -n "$TESTNET_PREFIX" ] || return 0
  local role
  for role in dns silent peer probe; do
    ip netns del "$(testnet_ns "$role")" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$(testnet_ns probe)"
  rmdir /etc/netns 2>/dev/null || true
  TESTNET_PREFIX=""
  unset TARNEL_TEST_NETNS TARNEL_TEST_NETNS_PEER
}
