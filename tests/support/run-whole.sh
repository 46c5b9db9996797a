#!/usr/bin/env bash
# Runs one test binary whole, in one process, from an empty working folder:
#   tests/support/run-whole.sh BINARY [GTEST ARGS...]
# CTest runs every test in a process of its own; run together, a test that
# leaves a process running shows up in a later test's counts. Fails as well
# when anything was written into the working folder: tests write only below
# their own temporary folders.
set -euo pipefail

binary=$(readlink -f "$1")
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-whole.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
(cd "$work" && "$binary" "$@") || status=$?
if [[ -n "$(ls -A "$work")" ]]; then
  echo "run-whole: $(basename "$binary") wrote into its working folder:" >&2
  (cd "$work" && find . -mindepth 1 | sort) >&2
  ((status != 0)) || status=1
fi
exit "$status"
