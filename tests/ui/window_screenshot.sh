#!/usr/bin/env bash
# Starts the built application, photographs its window with the settings drawer closed, opens the Limit
# settings with a real mouse click, photographs it again, and compares the editor's part of each picture
# with the reference images that the headless screenshot tests use. Needs an X display (run it under
# Xvfb, e.g. xvfb-run -a -s "-screen 0 1280x1024x24"), xdotool and ImageMagick; without them the test is
# skipped (exit 77). The pictures and the application's log stay in OUTPUT_DIR when one is given, else in
# a temporary folder that is removed when the test passes and named when it fails.
#
#   window_screenshot.sh APPLICATION WINDOW_SESSION REFERENCE_DIR [OUTPUT_DIR]
set -u
app="$1"
session="$2"
references="$3"

if [ -z "${DISPLAY:-}" ]; then
    echo "no display: skipped"
    exit 77
fi
for tool in xdotool import compare convert identify; do
    if ! command -v "$tool" > /dev/null; then
        echo "$tool is missing: skipped"
        exit 77
    fi
done

work="$(mktemp -d)"
out="${4:-$work}"
mkdir -p "$out" "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
# A JACK server name under which no server runs, and an ALSA configuration that names no device: the
# application opens no audio device, whatever the user's session runs.
export JACK_DEFAULT_SERVER="vimbrel-test-$$" ALSA_CONFIG_PATH="$work/home/no-devices.conf"
: > "$ALSA_CONFIG_PATH"
"$app" > "$out/application.log" 2>&1 &
pid=$!

finish()
{
    local status=$?
    kill "$pid" 2> /dev/null
    wait "$pid" 2> /dev/null
    if [ "$status" -eq 0 ] || [ "$out" != "$work" ]; then
        rm -rf "$work"
    fi
    if [ "$status" -ne 0 ]; then
        echo "the pictures and the application's log are kept in $out"
    fi
}
trap finish EXIT

# Puts the window's top-left corner at the screen's, so that it still fits on a 1024-pixel-high screen
# when the drawer makes it 210 pixels taller. The window is moved only once it is on screen (the toolkit
# replaces the first window it titles, and places a window as it maps it) and is looked at again before
# each picture: it must be there, at one size, for half a second. Sets window, width and height.
place_window()
{
    local placed
    if ! placed="$("$session" place Vimbrel 0 0)"; then
        if ! kill -0 "$pid" 2> /dev/null; then
            echo "the application stopped; its log:"
            cat "$out/application.log"
        fi
        exit 1
    fi
    read -r window width height <<< "$placed"
}

status=0
# Photographs the window and crops the editor: 1100 pixels wide, centred, at the bottom of the window
# above its border (the wrapper's title bar and notice sit above the editor).
shoot() # name height reference
{
    place_window
    local border=$(( (width - 1100) / 2 ))
    local x=$border
    local y=$(( height - border - $2 ))
    import -window "$window" "$out/window-$1.png"
    local size
    size="$(identify -format '%wx%h' "$out/window-$1.png")"
    if [ "$size" != "${width}x$height" ]; then
        echo "$1: the picture is $size, the window ${width}x$height (not all of it on screen?)"
        status=1
    fi
    convert "$out/window-$1.png" -crop "1100x$2+$x+$y" +repage "$out/editor-$1.png"

    # Pixels that differ by more than 10 % in a channel (text edges) may cover at most 0.5 %.
    local differing allowed
    differing="$(compare -metric AE -fuzz 10% "$out/editor-$1.png" "$references/$3" "$out/difference-$1.png" 2>&1)"
    differing="${differing%% *}"
    allowed=$(( 1100 * $2 / 200 ))
    if [ "${differing%.*}" -gt "$allowed" ] 2> /dev/null; then
        echo "$1: $differing pixels differ from $3 (at most $allowed allowed)"
        status=1
    elif ! [ "${differing%.*}" -ge 0 ] 2> /dev/null; then
        echo "$1: could not compare with $3: $differing"
        status=1
    else
        echo "$1: $differing pixels differ from $3 (at most $allowed allowed)"
    fi
    origin_x=$x
    origin_y=$y
}

# The pointer stays off the window until the click; the editor gets time for its first paints.
place_window
xdotool mousemove 1279 1023
sleep 3
shoot closed 584 editor-closed.png

# The Limit panel is at (829, 354); its settings button at (217, 6, 28, 24) inside it.
xdotool mousemove --window "$window" $(( origin_x + 829 + 217 + 14 )) $(( origin_y + 354 + 6 + 12 )) click 1
sleep 2
shoot open 794 editor-limit-settings.png

exit $status
