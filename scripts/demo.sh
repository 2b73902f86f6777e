#!/usr/bin/env bash
# The road of a file in one command: scripts/demo.sh [program]
# Builds the program (build-demo) unless one is given, starts a small
# receiving API on 127.0.0.1,
# runs `yorv-connect daemon` in a private mount namespace whose /etc holds a
# demo configuration pointing at it, drops a sample incident JSON and a
# sample PDF into the watched directories, shows the daemon's log lines and
# what the server received, then stops everything it started.
# The machine's own /etc is never written: the configuration lives in an
# overlay that only the daemon's namespace sees.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n-- %s\n' "$*"; }

if [ $# -gt 0 ]; then
  bin="$(readlink -f "$1")"
  [ -x "$bin" ] || { echo "demo: $1 is not a program" >&2; exit 2; }
else
  scripts/install-deps.sh
  say "building the program (build-demo)"
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DYORV_TESTS=OFF >/dev/null
  cmake --build build-demo -j2 --target yorv-connect
  bin="$PWD/build-demo/yorv-connect"
fi

# Root gets a plain mount namespace; anyone else a user namespace mapped to
# root, which may mount overlays on current kernels.
ns=(unshare -m --propagation private)
if [ "$(id -u)" -ne 0 ]; then ns=(unshare -r -m --propagation private); fi

work="$(mktemp -d /tmp/yorv-demo-XXXXXX)"
chmod 0755 "$work"
recv_pid="" recv_view="" daemon_pid="" daemon_view=""
cleanup() {
  for p in $daemon_pid $recv_pid; do kill -TERM "$p" 2>/dev/null || true; done
  for p in $daemon_pid $recv_pid $daemon_view $recv_view; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/etc-upper" "$work/etc-work" "$work/jsons" "$work/pdfs" "$work/quarantine"

# Each process writes into a FIFO read by tee (log for the checks below) and
# sed (prefix for the screen); the viewers end when their writer does.
view() {
  local name="$1"
  mkfifo "$work/$name.out"
  tee "$work/$name.log" <"$work/$name.out" | sed -u "s/^/  $name | /" &
}

say "starting the receiving API (scripts/demo_receiver.py)"
view server
recv_view=$!
python3 -u scripts/demo_receiver.py --port-file "$work/port" >"$work/server.out" 2>&1 &
recv_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "demo: the receiver did not start" >&2; exit 1; }
port="$(cat "$work/port")"

cat >"$work/etc-upper/vantrel-yorv-connect.json" <<EOF
{
  "api_key": "demo-key-0001",
  "api_url": "http://127.0.0.1:$port",
  "json_dir": "$work/jsons",
  "pdf_dir": "$work/pdfs",
  "quarantine_dir": "$work/quarantine"
}
EOF
chmod 0600 "$work/etc-upper/vantrel-yorv-connect.json"
say "/etc/vantrel-yorv-connect.json as the daemon sees it"
sed 's/^/   /' "$work/etc-upper/vantrel-yorv-connect.json"

say "starting 'yorv-connect daemon' in a private mount namespace"
view daemon
daemon_view=$!
"${ns[@]}" -- /bin/sh -c 'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc && exec "$3" daemon' \
  sh "$work/etc-upper" "$work/etc-work" "$bin" >"$work/daemon.out" 2>&1 &
daemon_pid=$!

wait_for() {  # file, text, count, seconds
  local i
  for i in $(seq $(($4 * 10))); do
    local n
    n="$(grep -cF -- "$2" "$1" 2>/dev/null || true)"
    [ "${n:-0}" -ge "$3" ] && return 0
    kill -0 "$daemon_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
if ! wait_for "$work/daemon.log" 'msg="File watcher started"' 1 10; then
  echo "demo: the daemon did not start" >&2
  exit 1
fi

say "dropping demo/4711.json and demo/4711_Report.pdf into the watched directories"
start_ms=$(($(date +%s%N) / 1000000))
cp demo/4711.json "$work/jsons/"
cp demo/4711_Report.pdf "$work/pdfs/"
ok=1
wait_for "$work/daemon.log" 'msg="Upload finished"' 2 30 || ok=0
wait_for "$work/server.log" 'POST ' 2 5 || ok=0
took_ms=$(($(date +%s%N) / 1000000 - start_ms))

say "stopping the daemon (SIGTERM, PID $daemon_pid) and the receiver (PID $recv_pid)"
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
daemon_pid=""
kill -TERM "$recv_pid"
wait "$recv_pid" 2>/dev/null || true
recv_pid=""
wait "$daemon_view" "$recv_view" 2>/dev/null || true

if [ "$ok" -eq 1 ]; then
  say "done: both files went from the watched directories to the API in $((took_ms / 1000)).$(printf %03d $((took_ms % 1000)))s"
else
  say "FAILED: not every file reached the API; see the lines above"
  exit 1
fi
