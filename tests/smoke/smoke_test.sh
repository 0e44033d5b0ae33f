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
finish()
{
    if [ $? -eq 0 ]; then
        rm -rf "$home"
    else
        echo "the session's log and settings file are kept in $home"
    fi
}
trap finish EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config"
# A JACK server name under which no server runs, and an ALSA configuration that names no device: the
# application opens no audio device, whatever the user's session runs.
export JACK_DEFAULT_SERVER="vimbrel-test-$$" ALSA_CONFIG_PATH="$home/no-devices.conf"
: > "$ALSA_CONFIG_PATH"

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
