#!/usr/bin/env bash
# Makes the README's screenshots again: runs the program built in build/ under a private Xvfb
# display with the openbox window manager, against a demo catalogue served on 127.0.0.1:8642
# (the build's default service address), and saves each window with its title bar into
# docs/screenshots/. The mod file of the download is served slowly, so that the download
# window is caught halfway. Prints each window's title as the window manager reads it.
#   bash scripts/screenshots.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-docs/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target tarnvale tarnvale-server

if (exec 3<>/dev/tcp/127.0.0.1/8642) 2>/dev/null; then
    echo "127.0.0.1:8642 is taken: stop the service that listens there first" >&2
    exit 1
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The demo catalogue, served by a small HTTP/1.0 server that stalls every mod file halfway.
build/tarnvale-server demo "$work/catalogue" --base-url http://127.0.0.1:8642 >/dev/null
cat >"$work/serve.py" <<'PY'
import http.server, os, sys, time, urllib.parse
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.normpath(urllib.parse.unquote(self.path.split("?")[0])).lstrip("/")
        full = os.path.join(root, path)
        if not full.startswith(root + "/") or not os.path.isfile(full):
            self.send_error(404)
            return
        body = open(full, "rb").read()
        stall = "/uploads/" in self.path
        if stall:
            body = body * (200000 // max(len(body), 1) + 1)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if stall:
            self.wfile.write(body[: len(body) * 42 // 100])
            self.wfile.flush()
            time.sleep(60)
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 8642), Handler).serve_forever()
PY
/usr/bin/python3 "$work/serve.py" "$work/catalogue" &
pids+=($!)

# A display of its own with a window manager, so that windows have title bars.
exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
exec 9>&-
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
mkdir -m 700 "$XDG_RUNTIME_DIR"
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 1

# A fresh copy of the program, so that its settings file and downloads land in $work.
cp build/tarnvale "$work/tarnvale"
"$work/tarnvale" &
pids+=($!)

window() { # waits for a window titled exactly $1 and prints its id
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
        [ -n "$id" ] && { echo "$id"; return; }
        sleep 0.1
    done
    echo "no window titled \"$1\"" >&2
    exit 1
}
click() { # window, x, y within the window (the main window's menu bar is 20 pixels high)
    xdotool mousemove --window "$1" "$2" "$3" click 1
    sleep 0.5
}
shoot() { # window id, file name: the window with its frame, as the window manager draws it
    sleep 0.7
    import -frame -window "$1" "$out/$2"
    echo "$2: $(xprop -id "$1" _NET_WM_NAME | cut -d= -f2-)"
}

main=$(window "Tarnvale V2")
xdotool windowactivate --sync "$main"
click "$main" 340 71      # the edition popup
xdotool key Down Down Return
sleep 2
click "$main" 120 150     # a mod of the list
shoot "$main" main-window.png

click "$main" 278 332     # Download
dl=$(window "Download :: [0-9]*%")
shoot "$dl" download-window.png

xdotool windowactivate --sync "$main"
click "$main" 197 332     # Get Listed
getlisted=$(window "Get Listed")
sleep 1                   # the banned-address check and the map list
shoot "$getlisted" get-listed.png
xdotool windowclose "$getlisted"

xdotool windowactivate --sync "$main"
xdotool key ctrl+s
settings=$(window "Tarnvale 2 :: Settings")
shoot "$settings" settings.png
xdotool windowclose "$settings"

xdotool windowactivate --sync "$main"
xdotool key ctrl+a
about=$(window "Tarnvale 2 :: About")
shoot "$about" about.png
