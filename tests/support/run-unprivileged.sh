#!/usr/bin/env bash
# Runs the tests of one binary that need an unprivileged user:
#   tests/support/run-unprivileged.sh BINARY
# Permissions do not bind root, so the tests of unreadable and read-only
# files skip as root (QUORVANE_SKIP_IF_ROOT, tests/support/unprivileged.h),
# and CI runs as root. The binary names those tests itself; here, as root,
# they run as nobody (setpriv, util-linux) from a copy of the binary in a
# folder of nobody's own, so no part of the build tree needs to be open to
# that user; as anyone else they run as that user. Every named test must
# run: a skip or a missing name fails, and so does a binary that does not
# answer the listing.
#
#   tests/support/run-unprivileged.sh --unmarked BINARY SUITE.NAME[:SUITE.NAME...]
# Runs the named tests, which skipped in a run as the caller, the same way,
# and fails when one that is not marked runs there rather than skipping: it
# skips as root for want of the mark and would run nowhere in CI.
set -euo pipefail

usage() {
  echo "usage: $0 BINARY | $0 --unmarked BINARY SUITE.NAME[:SUITE.NAME...]" >&2
  exit 2
}
mode=marked
if [[ "${1:-}" == --unmarked ]]; then
  (($# == 3)) || usage
  mode=unmarked
  shift
else
  (($# == 1)) || usage
fi
binary=$1
readonly USER_NAME=nobody GROUP_NAME=nogroup
# Both as in tests/support/unprivileged.h.
readonly LIST_VARIABLE=QUORVANE_LIST_UNPRIVILEGED_TESTS
readonly LIST_HEADER="tests needing an unprivileged user:"

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-unprivileged.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The filter runs nothing should the listing not stop the binary first.
listing=$(env "$LIST_VARIABLE=1" "$binary" '--gtest_filter=-*' 2>"$work/listing-errors.txt") || {
  printf '%s\n' "$listing"
  cat "$work/listing-errors.txt"
  echo "run-unprivileged: $(basename "$binary") failed to list its tests" >&2
  exit 1
}
if ! grep -qxF "$LIST_HEADER" <<<"$listing"; then
  printf '%s\n' "$listing"
  cat "$work/listing-errors.txt"
  echo "run-unprivileged: $(basename "$binary") does not list its tests needing an unprivileged user" >&2
  exit 1
fi
marked=$(sed -n "/^${LIST_HEADER}\$/,\$p" <<<"$listing" | sed 1d)
if [[ $mode == marked ]]; then
  names=$(paste -sd: <<<"$marked")
  if [[ -z "$names" ]]; then
    echo "run-unprivileged: no test of $(basename "$binary") needs an unprivileged user"
    exit 0
  fi
else
  names=$(tr ':' '\n' <<<"$2" | grep -vxF -f <(printf '%s\n' "$marked") | paste -sd: || true)
  [[ -n "$names" ]] || exit 0
fi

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

if [[ $mode == unmarked ]]; then
  # Passed or failed, either way it ran.
  ran=$(sed -n 's/^\[ *\(OK\|FAILED\) *\] \([^ ]*\) (.*/\2/p' "$log" | sort -u)
  [[ -n "$ran" ]] || exit 0
  cat "$log"
  while read -r name; do
    echo "run-unprivileged: $name skipped as $(id -un) but ran as $as_user: mark it with" \
      "QUORVANE_SKIP_IF_ROOT or QUORVANE_RUNS_AS_ROOT (tests/support/unprivileged.h)" >&2
  done <<<"$ran"
  exit 1
fi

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
