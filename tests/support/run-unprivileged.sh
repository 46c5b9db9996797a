#!/usr/bin/env bash
# Runs the named tests of one binary as an unprivileged user:
#   tests/support/run-unprivileged.sh BINARY SUITE.NAME[:SUITE.NAME...]
# Permissions do not bind root, so the tests of unreadable and read-only
# files skip when CI runs as root. Here, as root, they run as nobody
# (setpriv, util-linux) from a copy of the binary in a folder of nobody's own,
# so no part of the build tree needs to be open to that user; as anyone else
# they run as that user. Every named test must run: a skip or a missing name
# fails.
set -euo pipefail

(($# == 2)) || {
  echo "usage: $0 BINARY SUITE.NAME[:SUITE.NAME...]" >&2
  exit 2
}
binary=$1
names=$2
readonly USER_NAME=nobody GROUP_NAME=nogroup

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-unprivileged.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"
cp "$binary" "$work/run/"
program="$work/run/$(basename "$binary")"
log="$work/output.txt"

run=()
as_user=$(id -un)
if ((EUID == 0)); then
  as_user=$USER_NAME
  chmod 755 "$work"
  chown -R "$USER_NAME:$GROUP_NAME" "$work/run"
  run=(setpriv --reuid="$USER_NAME" --regid="$GROUP_NAME" --clear-groups --)
fi
# A clean environment: the surrounding session's folders and bus belong to
# the caller, not to this user.
status=0
(cd "$work/run" &&
  "${run[@]}" env -i PATH="$PATH" LANG=C.UTF-8 HOME="$work/run" TMPDIR="$work/run" \
    "$program" --gtest_filter="$names") >"$log" 2>&1 || status=$?
cat "$log"

expected=$(tr ':' '\n' <<<"$names" | grep -c .)
ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log")
if grep -q '^\[  SKIPPED \]' "$log"; then
  echo "run-unprivileged: tests skipped as $as_user" >&2
  ((status != 0)) || status=1
fi
if [[ "$ran" != "$expected" ]]; then
  echo "run-unprivileged: ${ran:-no} tests ran, ${expected} named: $names" >&2
  ((status != 0)) || status=1
fi
exit "$status"
