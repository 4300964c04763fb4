#!/usr/bin/env bash
# Starts or stops the peers the tests need. Each file in services.d/ is one peer and defines
# <name>_start and <name>_stop; a start exports what the tests need to reach the peer.
# Sourced by scripts/test: `services_start` then, on exit, `services_stop`.

TARNEL_SERVICES_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/services.d"
TARNEL_STARTED_SERVICES=()

services_start() {
  local f name
  for f in "$TARNEL_SERVICES_DIR"/*.sh; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .sh)
    # shellcheck source=/dev/null
    source "$f"
    echo "== starting test peer: $name"
    "${name}_start"
    TARNEL_STARTED_SERVICES=("$name" "${TARNEL_STARTED_SERVICES[@]}")
  done
}

services_stop() {
  local name
  for name in "${TARNEL_STARTED_SERVICES[@]}"; do
    echo "== stopping test peer: $name"
    "${name}_stop" || true
  done
  TARNEL_STARTED_SERVICES=()
}
