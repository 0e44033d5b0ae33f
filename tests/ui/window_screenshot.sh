#!/usr/bin/env bash
# Starts the built application, photographs its window with the settings drawer closed, opens the Limit
# settings with a real mouse click, photographs it again, and compares the editor's part of each picture
# with the reference images that the headless screenshot tests use. Needs an X display (run it under
# Xvfb, e.g. xvfb-run -a -s "-screen 0 1280x1024x24"), xdotool, xwininfo and ImageMagick; without them
# the test is skipped (exit 77).
#
#   window_screenshot.sh APPLICATION REFERENCE_DIR [OUTPUT_DIR]
set -u
app="$1"
references="$2"
out="${3:-$(mktemp -d)}"
mkdir -p "$out"

if [ -z "${DISPLAY:-}" ]; then
    echo "no display: skipped"
    exit 77
fi
for tool in xdotool xwininfo import compare convert; do
    if ! command -v "$tool" > /dev/null; then
        echo "$tool is missing: skipped"
        exit 77
    fi
done

home="$(mktemp -d)"
export HOME="$home" XDG_CONFIG_HOME="$home/.config"
"$app" > "$out/application.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2> /dev/null; wait "$pid" 2> /dev/null; rm -rf "$home"' EXIT

window="$(timeout 30 xdotool search --sync --name '^Vimbrel$' | head -n 1)"
if [ -z "$window" ]; then
    echo "the window never appeared"
    exit 1
fi
# The window goes to the screen's top-left corner, so that it still fits on a 1024-pixel-high screen
# when the drawer makes it 210 pixels taller; the pointer stays off it until the click. Then the editor
# gets time for its first paints.
xdotool windowmove "$window" 0 0
xdotool mousemove 1279 1023
sleep 3

status=0
# Photographs the window and crops the editor: 1100 pixels wide, centred, at the bottom of the window
# above its border (the wrapper's title bar and notice sit above the editor).
shoot() # name height reference
{
    local geometry width height border x y
    geometry="$(xwininfo -id "$window")"
    width="$(sed -n 's/^ *Width: *//p' <<< "$geometry")"
    height="$(sed -n 's/^ *Height: *//p' <<< "$geometry")"
    border=$(( (width - 1100) / 2 ))
    x=$border
    y=$(( height - border - $2 ))
    import -window "$window" "$out/window-$1.png"
    convert "$out/window-$1.png" -crop "1100x$2+$x+$y" +repage "$out/editor-$1.png"

    # Pixels that differ by more than 10 % in a channel (text edges) may cover at most 0.5 %.
    local differing allowed
    differing="$(compare -metric AE -fuzz 10% "$out/editor-$1.png" "$references/$3" "$out/difference-$1.png" 2>&1)"
    differing="${differing%% *}"
    allowed=$(( 1100 * $2 / 200 ))
    if [ "${differing%.*}" -gt "$allowed" ] 2> /dev/null; then
        echo "$1: $differing pixels differ from $3 (at most $allowed allowed); see $out"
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

shoot closed 584 editor-closed.png

# The Limit panel is at (829, 354); its settings button at (217, 6, 28, 24) inside it.
xdotool mousemove --window "$window" $(( origin_x + 829 + 217 + 14 )) $(( origin_y + 354 + 6 + 12 )) click 1
sleep 2
shoot open 794 editor-limit-settings.png

exit $status
