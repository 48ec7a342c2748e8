#!/usr/bin/env bash
# install-deps.sh against a package database of its own (a dpkg-query that answers from a
# table) and an apt-get that only notes its calls and fails as a held package manager
# lock makes it fail: with every package present, in whatever state another dpkg run
# leaves it, nothing asks apt-get; a missing package does, and its failure is the script's.
#   install_deps_test.sh INSTALL_DEPS
set -u
script="$(realpath "$1")"
dir="$(mktemp -d /tmp/oxa-install-deps-test-XXXXXX)"
trap 'rm -rf "$dir"' EXIT
failures=0
cases=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir "$dir/bin"
# dpkg-query -W -f=FORMAT [PACKAGE]: the status of the package, or of every package, from
# $dir/status ("name want ok status" lines, the name with its architecture where it has
# one; a package not listed is unknown, as dpkg-query says with status 1). FORMAT is one
# of those the script may use.
cat >"$dir/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
format="" package=""
for a in "$@"; do
  case "$a" in
    -W) ;;
    -f=*) format="${a#-f=}" ;;
    *) package="$a" ;;
  esac
done
status=0
while read -r name want flag state; do
  [ -z "$package" ] || [ "$name" = "$package" ] || continue
  case "$format" in
    '${binary:Package} ${db:Status-Status}\n') printf '%s %s\n' "$name" "$state" ;;
    '${db:Status-Status}') printf '%s' "$state" ;;
    *) printf '%s %s %s' "$want" "$flag" "$state" ;;
  esac
  found=1
done <"$FAKE_DIR/status"
if [ -n "$package" ] && [ -z "${found:-}" ]; then
  echo "dpkg-query: no packages found matching $package" >&2
  status=1
fi
exit "$status"
FAKE
# apt-get: notes the call, then fails as when another process holds the lock.
cat >"$dir/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "apt-get $*" >>"$FAKE_DIR/calls"
echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1 (apt-get)" >&2
exit 100
FAKE
cp "$dir/bin/apt-get" "$dir/bin/apt"
# Run as root, whoever runs the test.
printf '#!/bin/sh\necho 0\n' >"$dir/bin/id"
chmod +x "$dir/bin/"*
packages="$(sed -n '/^packages=(/,/^)/p' "$script" | tr -s ' \n' '\n' | grep -v -e '^packages=($' -e '^)$' -e '^$')"
[ -n "$packages" ] || fail "no packages read from $script"

# One run: the state given to the package named (every other is installed), the status
# wanted and whether apt-get is asked.
run_with() {
  local package="$1" state="$2" want_status="$3" want_asked="$4" rc
  cases=$((cases + 1))
  : >"$dir/calls"
  for p in $packages; do
    if [ "$p" = "$package" ]; then
      [ -n "$state" ] && echo "$p $state" >>"$dir/status.new"
    else
      echo "$p install ok installed" >>"$dir/status.new"
    fi
  done
  mv "$dir/status.new" "$dir/status"
  FAKE_DIR="$dir" PATH="$dir/bin:$PATH" bash "$script" >"$dir/out" 2>&1
  rc=$?
  [ "$rc" -eq "$want_status" ] || fail "$package '$state': exit status $rc, not $want_status: $(head -c 300 "$dir/out")"
  if [ "$want_asked" = yes ]; then
    [ -s "$dir/calls" ] || fail "$package '$state': the package manager was not asked"
    grep -q "Could not get lock" "$dir/out" || fail "$package '$state': the failure not shown: $(head -c 300 "$dir/out")"
  elif [ -s "$dir/calls" ]; then
    fail "$package '$state': the package manager was asked: $(cat "$dir/calls")"
  fi
}

first="$(echo "$packages" | head -1)"
run_with "$first" "install ok installed" 0 no
# This machine's architecture in the name, as dpkg names a multi-arch package.
cases=$((cases + 1))
: >"$dir/calls"
sed "s/^$first /$first:$(dpkg --print-architecture) /" "$dir/status" >"$dir/status.arch" && mv "$dir/status.arch" "$dir/status"
FAKE_DIR="$dir" PATH="$dir/bin:$PATH" bash "$script" >"$dir/out" 2>&1 || fail "$first with its architecture: $(cat "$dir/out")"
[ ! -s "$dir/calls" ] || fail "$first with its architecture: the package manager was asked"
# Held, or in the middle of an upgrade that another dpkg run (an unattended upgrade) makes.
for state in "hold ok installed" "install ok unpacked" "install ok half-configured" "install ok half-installed" \
             "install ok triggers-pending" "install ok triggers-awaited"; do
  run_with "$first" "$state" 0 no
done
# Missing: removed, only its configuration left, or unknown; the lock's failure is reported.
for state in "deinstall ok config-files" "unknown ok not-installed" ""; do
  run_with "$first" "$state" 100 yes
done

for option in -h --help; do
  cases=$((cases + 1))
  out="$(bash "$script" "$option" 2>&1)"
  rc=$?
  [ "$rc" -eq 0 ] && [ "${out#usage: install-deps.sh}" != "$out" ] || fail "$option: $rc $out"
done

echo "$cases cases, $failures failures"
[ "$failures" -eq 0 ]
