#!/usr/bin/env bash
# Runs CMD... inside a throw-away desktop session, for tests and CI:
#   - HOME and XDG_{CONFIG,DATA,CACHE,RUNTIME}_HOME in a fresh temporary folder,
#     so the user's own configuration and keyring are never touched;
#   - one Xvfb display (DISPLAY) for the whole run;
#   - a private D-Bus session bus (dbus-run-session);
#   - an unlocked gnome-keyring (Secret Service, org.freedesktop.secrets).
# Exits with CMD's exit status (128+N when a signal N ended it), or 125 when
# the session could not be set up. QV_DESKTOP_ENV_ROOT names the temporary
# folder. Everything started here is stopped and the folder removed on the
# way out; runs side by side get separate displays, buses and keyrings.
#
#   scripts/with-desktop-env.sh ctest --test-dir build -L secrets

# Functions below run from traps and from wait_until, which shellcheck cannot see.
# shellcheck disable=SC2317
set -euo pipefail

# Bounds of a hang only: each wait ends when its helper is up.
readonly XVFB_READY_SECS=120
readonly KEYRING_READY_SECS=120
readonly POLL_SECS=0.1
readonly SCREEN="1280x1024x24"

die() {
  echo "with-desktop-env: $*" >&2
  exit 125
}

# Prefix that ties a helper daemon to this shell: it gets SIGKILL should the
# shell die without running its traps. (An array, not a function, so that $!
# is the daemon's own pid.)
tied=()
if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then
  tied=(setpriv --pdeathsig KILL --)
fi

wait_until() {  # wait_until SECS COMMAND...: polls COMMAND until it succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep "$POLL_SECS"
  done
}

# Processes the command started (they carry _QV_DESKTOP_ENV_RUN, which the
# bus and the keyring don't) still running after it: a test that leaves one
# behind is named on stderr, and the process is stopped so it cannot write
# into the folder while it is removed.
leftovers() {
  grep -lzxF "_QV_DESKTOP_ENV_RUN=$QV_DESKTOP_ENV_ROOT" /proc/[0-9]*/environ 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p' || true
}
stop_leftovers() {
  local pids pid
  mapfile -t pids < <(leftovers)
  ((${#pids[@]} > 0)) || return 0
  for pid in "${pids[@]}"; do
    echo "with-desktop-env: still running after the command: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
  done
  kill "${pids[@]}" 2>/dev/null || true
  sleep 1
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

# Second stage, inside the private bus: the keyring, then the command.
if [[ "${_QV_DESKTOP_ENV_STAGE:-}" == "session" ]]; then
  unset _QV_DESKTOP_ENV_STAGE
  keyring_pid=""
  stop_keyring() {
    if [[ -n "$keyring_pid" ]]; then
      kill "$keyring_pid" 2>/dev/null || true
      wait "$keyring_pid" 2>/dev/null || true
    fi
  }
  trap stop_keyring EXIT

  # The password comes from a pipe: CI has no terminal to type it on.
  password="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  keyring_out="$QV_DESKTOP_ENV_ROOT/keyring.env"
  printf '%s' "$password" |
    "${tied[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$keyring_out" 2>"$QV_DESKTOP_ENV_ROOT/keyring.log" &
  keyring_pid=$!

  secrets_on_bus() {
    kill -0 "$keyring_pid" 2>/dev/null || die "gnome-keyring-daemon exited: $(cat "$QV_DESKTOP_ENV_ROOT/keyring.log")"
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'
  }
  wait_until "$KEYRING_READY_SECS" secrets_on_bus || die "the Secret Service did not appear on the bus within ${KEYRING_READY_SECS}s"

  # Whatever the daemon announces (GNOME_KEYRING_CONTROL, SSH_AUTH_SOCK, ...).
  while IFS='=' read -r key value; do
    [[ "$key" =~ ^[A-Z_][A-Z0-9_]*$ ]] && export "$key=$value"
  done <"$keyring_out"
  if [[ -z "${GNOME_KEYRING_CONTROL:-}" && -S "$XDG_RUNTIME_DIR/keyring/control" ]]; then
    export GNOME_KEYRING_CONTROL="$XDG_RUNTIME_DIR/keyring"
  fi

  status=0
  _QV_DESKTOP_ENV_RUN="$QV_DESKTOP_ENV_ROOT" "$@" || status=$?
  stop_leftovers
  exit "$status"
fi

(($# > 0)) || {
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
}
for tool in dbus-run-session dbus-send gnome-keyring-daemon Xvfb; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup-deps.sh"
done

self="$(readlink -f "${BASH_SOURCE[0]}")"
root="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-desktop.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # Never turn a finished run into a failure over a folder that won't go.
  rm -rf "$root" 2>/dev/null || true
}
trap cleanup EXIT

mkdir -p "$root"/{home,config,data,cache,runtime}
chmod 700 "$root" "$root/runtime"
export HOME="$root/home"
export XDG_CONFIG_HOME="$root/config"
export XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/runtime"
export QV_DESKTOP_ENV_ROOT="$root"
# Nothing of the surrounding session may leak in.
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK WAYLAND_DISPLAY \
  XAUTHORITY DISPLAY XDG_SESSION_TYPE XDG_CURRENT_DESKTOP

# -displayfd picks a free display number and writes it once the server
# accepts connections.
"${tied[@]}" Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp \
  3>"$root/display" >"$root/xvfb.log" 2>&1 &
xvfb_pid=$!
display_ready() {
  kill -0 "$xvfb_pid" 2>/dev/null || die "Xvfb exited: $(cat "$root/xvfb.log")"
  grep -qx '[0-9][0-9]*' "$root/display" && [[ "$(tail -c 1 "$root/display")" == "" ]]
}
wait_until "$XVFB_READY_SECS" display_ready || die "Xvfb did not report its display within ${XVFB_READY_SECS}s"
DISPLAY=":$(tr -d '[:space:]' <"$root/display")"
export DISPLAY

status=0
_QV_DESKTOP_ENV_STAGE=session dbus-run-session -- "$self" "$@" || status=$?
exit "$status"
