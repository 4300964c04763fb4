// A stand-in for crontab(1) that keeps the table in a file beside itself: "-l" lists it, "-" replaces it.
#pragma once

namespace tarnel::test {

inline const char kStandInCrontab[] = R"(#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  -l) [ -f "$dir/table" ] || { echo "no crontab for tester" >&2; exit 1; }; exec cat "$dir/table" ;;
  -)  cat > "$dir/table" ;;
esac
)";

} // namespace tarnel::test
