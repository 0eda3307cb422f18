# The real-window checks' display: a work folder, Xvfb on a display number
# of its own, and the program shown on it in a process group of its own,
# all ended with the script. Sourced, not run; the script sets window_pid to
# the program's process group while one runs.

work=$(mktemp -d)
xvfb_pid=
window_pid=
end_display() {
    if [ -n "$window_pid" ]; then kill -- "-$window_pid" 2>/dev/null || true; fi
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap end_display EXIT

# Starts Xvfb (1280 x 800) and sets DISPLAY to it.
start_display() {
    local display=
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        read -r -t 0.1 display <&"$display_fd" && break
    done
    [ -n "$display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$display"
}
