#!/usr/bin/env bash
# The Debian package as a user meets it: cpack makes it from this build, lintian finds no error in it, dpkg
# installs it into a scratch root (checking its dependencies against this system's installed packages), the
# installed dastrel runs there, and the purge leaves no file of it behind.
set -uo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # check <what> <command...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    fail=1
  fi
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.txt" 2>&1) ||
  { cat "$work/cpack.txt"; exit 1; }
deb=$(ls "$work"/out/*.deb)
check "one package was made" test -f "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# dpkg-shlibdeps adds the libraries the programs link, with their versions.
for lib in libqt6core6 libc6 libsnmp; do
  check "the package depends on $lib" bash -c "grep -q '$lib' <<<'$depends'"
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/dastrel ./usr/bin/quennet ./usr/bin/morwick ./usr/lib/tarnel/tnl-taskrun \
  ./usr/lib/tarnel/tnl-mibparse ./usr/share/man/man1/dastrel.1.gz ./usr/share/man/man5/tarnel-scripts.5.gz ./usr/share/doc/tarnel/copyright \
  ./usr/share/applications/quennet.desktop ./usr/share/icons/hicolor/48x48/apps/morwick.png \
  ./usr/share/tarnel/Mibs/base/SNMPv2-SMI.txt; do
  check "the package holds $path" grep -qx -- "$path" <<<"$contents"
done

lintian --no-tag-display-limit "$deb" >"$work/lintian.txt" 2>&1
check "lintian reports no error" bash -c "! grep -q '^E:' '$work/lintian.txt'"
grep '^E:' "$work/lintian.txt"

# A scratch root whose package database knows what this system has installed, so the dependency check holds.
root=$work/root
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
before=$(cd "$root" && find . -path ./var -prune -o -print | sort)
check "dpkg installs the package into the scratch root" \
  dpkg --root="$root" --force-script-chrootless --log=/dev/null -i "$deb"
usage=$("$root/usr/bin/dastrel" 2>&1)
check "the installed dastrel runs and prints its usage" bash -c "grep -q -- '-script' <<<'$usage'"
check "the installed dastrel finds its helpers" test -x "$root/usr/lib/tarnel/tnl-taskrun"
check "dpkg purges the package" dpkg --root="$root" --force-script-chrootless --log=/dev/null -P tarnel
after=$(cd "$root" && find . -path ./var -prune -o -print | sort)
check "the purge leaves no file behind" test "$before" = "$after"
[[ $before == "$after" ]] || diff <(echo "$before") <(echo "$after")
exit $fail
