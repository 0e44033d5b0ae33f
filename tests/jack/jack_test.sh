#!/usr/bin/env bash
# Audio through the running application and a real audio server. Starts a JACK server of its own with the
# dummy driver (non-realtime, 48000 Hz, 256-frame periods), then runs the built application three times,
# each time with a settings file that selects JACK, unmutes the input and holds a processor state:
#   - every section off, normal latency: an impulse comes back unchanged after the latency and one period;
#   - the same in low-latency mode;
#   - the default settings with "loud" raised: music at full scale comes back louder, the same music 12 dB
#     above full scale comes back below the ceiling, and digital silence comes back as digital silence.
# A client of ours (loop_client.c) plays the material and checks what comes back while the window is up;
# then the window is closed as a window manager closes it, and the settings file the application wrote
# back must still restore that state. Needs an X display (the test command runs under Xvfb) and jackd;
# without them the test is skipped.
#
# The server runs synchronously: each cycle waits until every client has finished, so a client that a
# loaded machine schedules late delays the cycle (the server reports an xrun) instead of handing on a
# half-processed buffer. Between clients the delay is the same as in the default asynchronous mode.
#
#   jack_test.sh APPLICATION WINDOW_SESSION LOOP_CLIENT SESSION_SETTINGS
set -u
app="$1"
session="$2"
client="$3"
settings_tool="$4"

if [ -z "${DISPLAY:-}" ]; then
    echo "no display: skipped"
    exit 77
fi
if ! command -v jackd > /dev/null || ! command -v jack_wait > /dev/null; then
    echo "jackd is missing (Debian package jackd2): skipped"
    exit 77
fi

rate=48000
home="$(mktemp -d)"
export HOME="$home" XDG_CONFIG_HOME="$home/.config"
# A server of our own, which no other server on the machine can be mistaken for, and an ALSA
# configuration that names no device, so that the user's sound card stays untouched.
export JACK_DEFAULT_SERVER="vimbrel-test-$$" ALSA_CONFIG_PATH="$home/no-devices.conf"
: > "$ALSA_CONFIG_PATH"
jackd --no-realtime --sync --name "$JACK_DEFAULT_SERVER" -d dummy -r "$rate" -p 256 > "$home/jackd.log" 2>&1 &
server=$!
# A client that had to be killed leaves its semaphore behind; the server's name makes it ours. The logs
# and settings files stay for a look when the test fails.
finish()
{
    local status=$?
    kill "$server" 2> /dev/null
    wait "$server" 2> /dev/null
    rm -f /dev/shm/jack_sem.*_"$JACK_DEFAULT_SERVER"_*
    if [ "$status" -eq 0 ]; then
        rm -rf "$home"
    else
        echo "the logs and settings files are kept in $home"
    fi
}
trap finish EXIT

if ! jack_wait --wait --timeout 10 > /dev/null 2>&1; then
    cat "$home/jackd.log"
    echo "the JACK server did not start"
    exit 1
fi

settings="$home/.config/Vimbrel.settings"
mkdir -p "$home/.config"
failures=0

# The application that a session closed may stay with the server for a while on a loaded machine: the
# next one would then get another client name, and the client would find the closed one's ports.
wait_until_application_left()
{
    local tenth
    for tenth in $(seq 100); do
        jack_lsp 2> /dev/null | grep -q '^Vimbrel' || return 0
        sleep 0.1
    done
    echo "the previous session's application is still a client of the server"
}

# run_session NAME "CLIENT ARGUMENTS" ID=VALUE...
run_session()
{
    local name="$1" client_arguments="$2" latency command status=0 attempt log_size
    shift 2
    for attempt in 1 2; do
        echo "== $name$([ "$attempt" -eq 2 ] && echo ", once more")"
        wait_until_application_left
        log_size="$(stat -c %s "$home/jackd.log")"
        rm -f "$settings" "$home/client.log"
        if ! latency="$("$settings_tool" write "$settings" "$rate" "$@")"; then
            echo "could not write the settings file"
            failures=$((failures + 1))
            return
        fi
        # The client runs once the window has been up for a second; audio runs from before the window.
        command="$(printf '%q ' "$client" "$rate" "$latency") $client_arguments"
        command+=" > $(printf '%q' "$home/client.log") 2>&1"
        "$session" -c "$command" Vimbrel 1 "$app" > "$home/session.log" 2>&1
        status=$?
        cat "$home/client.log" 2> /dev/null
        # A loaded machine makes a non-realtime server miss deadlines, or give up on a client's handshake
        # (the application then has no ports): one more try in a fresh session.
        if [ "$status" -eq 0 ] || [ "$attempt" -eq 2 ]; then
            break
        elif [ "$status" -eq 3 ]; then
            echo "the checks failed while the server reported xruns: running the session once more"
        elif tail -c +$((log_size + 1)) "$home/jackd.log" | grep -q 'Cannot create new client'; then
            echo "the server could not let a client in: running the session once more"
        else
            break
        fi
    done
    if [ "$status" -ne 0 ]; then
        cat "$home/session.log"
        echo "the session failed"
        failures=$((failures + 1))
        return
    fi
    if ! "$settings_tool" check "$settings" "$@"; then
        echo "the closed application did not write back the state it was started with"
        failures=$((failures + 1))
    fi
}

every_section_off=(auto_input=0 input=0 output=0 mix=100 auto_gain=0 listen=0 timing_shift_on=0 bass_on=0
                   tone_on=0 lift_on=0 stereo_image_on=0 grit_on=0 glue_on=0 kick_on=0 bloom_on=0 loud_on=0
                   push_on=0)
run_session "every section off, normal latency" impulse "${every_section_off[@]}" low_latency=0
run_session "every section off, low latency" impulse "${every_section_off[@]}" low_latency=1
run_session "default settings, loud raised" "music -1" loud=6 ceiling=-1

if [ "$failures" -ne 0 ]; then
    echo "--- JACK server"
    cat "$home/jackd.log"
    echo "$failures session(s) failed"
    exit 1
fi
echo "audio came through the application as expected in every session"
