#!/usr/bin/env bash
# Fails when a test decides by hand whether it runs as root:
#   tests/support/check-root-skips.sh TESTS_FOLDER
# Such a test skips as root and is run by no one in CI. Through
# QUORVANE_SKIP_IF_ROOT or QUORVANE_RUNS_AS_ROOT (support/unprivileged.h) it
# runs as an unprivileged user instead (support/run-unprivileged.sh).
set -euo pipefail

(($# == 1)) || {
  echo "usage: $0 TESTS_FOLDER" >&2
  exit 2
}
# A user id compared with root's: "geteuid() == 0", "0 != getuid()", "!geteuid()".
uid='(::)?get(e)?uid[[:space:]]*\([[:space:]]*\)'
root="${uid}[[:space:]]*[!=]=[[:space:]]*0\b|\b0[[:space:]]*[!=]=[[:space:]]*${uid}|![[:space:]]*${uid}"
found=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.cc' --include='*.hpp' \
  "$root" "$1" | grep -v '/support/unprivileged\.cpp:' || true)
if [[ -n "$found" ]]; then
  printf '%s\n' "$found"
  echo "check-root-skips: a test asks for its user id itself; mark it with" \
    "QUORVANE_SKIP_IF_ROOT or QUORVANE_RUNS_AS_ROOT (tests/support/unprivileged.h)" >&2
  exit 1
fi
echo "check-root-skips: every root check goes through tests/support/unprivileged.h"
