#!/usr/bin/env bash
# Starts the built application with no audio device, keeps it up for a few seconds, closes its window
# as a user would and expects a clean exit that saved the processor's state. Needs an X display (the
# test command runs under Xvfb); without one the test is skipped.
set -u
app="$1"
session="$2"

if [ -z "${DISPLAY:-}" ]; then
    echo "no display: skipped"
    exit 77
fi

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config"

"$session" Vimbrel 3 "$app" > "$home/session.log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
    cat "$home/session.log"
    echo "the session failed with status $status"
    exit 1
fi

settings="$(find "$home" -name 'Vimbrel.settings' | head -n 1)"
if [ -z "$settings" ] || ! grep -q 'filterState' "$settings"; then
    cat "$home/session.log"
    echo "no settings file with the saved state was written"
    exit 1
fi
echo "started, ran for three seconds and closed cleanly"
