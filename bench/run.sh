#!/usr/bin/env bash
# The benchmark suite in one command (root; see bench/README.md):
#   bench/run.sh
# Environment: FILES=10000 RUNS=3 PDF_FILES=200 PDF_KB=200 PORT=18080
#              PDF_CONNS=16 (wrk's connections for the PDF-sized probe)
#              WRK_SECONDS=10 KEEP=1 (keep the temp dir with nginx's log)
#              BIN=path (another daemon binary instead of the release build)
#              FLOOD_SECONDS=6 INFLIGHT_PDFS=64 INFLIGHT_MB=50 (0 skips a part)
# Installs nginx and wrk from Debian if missing, builds the release binary
# (preset release) and bench/burst_nginx (build-bench2), starts nginx on
# 127.0.0.1 from a config in a temp dir, probes it with wrk (its ceiling),
# runs the daemon's bursts against it and stops nginx by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."

FILES=${FILES:-10000}
RUNS=${RUNS:-3}
PDF_FILES=${PDF_FILES:-200}
PDF_KB=${PDF_KB:-200}
PDF_CONNS=${PDF_CONNS:-16}
PORT=${PORT:-18080}
WRK_SECONDS=${WRK_SECONDS:-10}
FLOOD_SECONDS=${FLOOD_SECONDS:-6}
INFLIGHT_PDFS=${INFLIGHT_PDFS:-64}
INFLIGHT_MB=${INFLIGHT_MB:-50}
BENCH_BUILD=${BENCH_BUILD:-build-bench2}

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/run.sh: needs root (private mount namespaces for the daemon)" >&2
  exit 1
fi

# 1. nginx and wrk. A package's postinst may start the system nginx; if it
# does (and we can see its pid), stop that one, which this install started.
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  had_pid=0
  [ -e /run/nginx.pid ] && had_pid=1
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y nginx-light wrk; then
    apt-get update
    apt-get install -y nginx-light wrk
  fi
  if [ "$had_pid" -eq 0 ] && [ -s /run/nginx.pid ]; then
    sys_pid=$(cat /run/nginx.pid)
    echo "note: the package started the system nginx (pid $sys_pid); stopping it"
    kill "$sys_pid" 2>/dev/null || true
  fi
fi

# 2. Builds: the stripped release binary, and the benchmark driver (the
# project's own build packages first, only those missing).
echo "== build"
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
cmake -S . -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DYORV_BENCH=ON >/dev/null
cmake --build "$BENCH_BUILD" -j2 --target burst_nginx daemon_memory
BIN=${BIN:-$PWD/build-release/yorv-connect}
"$BIN" version

# 3. nginx on 127.0.0.1 from a temp dir. POSTs under /api/ are proxied to a
# second server on a unix socket that answers 200: the proxy makes nginx
# read each whole body into memory first, so the log can carry the
# incident id parsed from the body (exact once-delivery).
if ss -Htln "sport = :$PORT" | grep -q .; then
  echo "bench/run.sh: port $PORT is taken; set PORT" >&2
  exit 1
fi
TMP=$(mktemp -d /tmp/yorv-bench-nginx-XXXXXX)
chmod 755 "$TMP"  # the worker (not root) connects to the socket in it
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill "$NGINX_PID"  # master: it stops its worker
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

cat >"$TMP/nginx.conf" <<EOF
# One worker: the other core is left to the daemon and the driver.
worker_processes 1;
worker_rlimit_nofile 16384;
pcre_jit on;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/error.log warn;
events { worker_connections 8192; }
http {
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  # The id from a JSON body; anchored and bounded, so a body is not scanned
  # to its end.
  map \$request_body \$incident {
    "~^(?s).{0,256}?\"incidentId\":\"?(?<jid>[^,\"}]+)" \$jid;
    default "-";
  }
  log_format bench '\$msec \$status \$request_length \$content_length \$request_time '
                   '\$connection \$connection_requests \$request_uri "\$incident"';
  # PDFs: no id. Reading \$request_body for the map copies and hashes all
  # 200 KB, which cut this receiver's rate for them about fourfold.
  log_format bench_noid '\$msec \$status \$request_length \$content_length \$request_time '
                        '\$connection \$connection_requests \$request_uri "-"';
  # The daemon runs up to 1,024 requests at once: as many idle upstream
  # connections kept, and a backlog that takes a burst of connects.
  upstream sink {
    server unix:$TMP/sink.sock;
    keepalive 1024;
  }
  server {
    listen 127.0.0.1:$PORT backlog=4096;
    keepalive_requests 1000000;
    # Bodies up to 1 MB stay in one memory buffer: \$request_body is set.
    client_body_buffer_size 1m;
    client_body_in_single_buffer on;
    client_max_body_size 10m;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_pass_request_body off;
    proxy_set_header Content-Length "";
    location /api/incident/ {
      access_log $TMP/access.log bench;
      proxy_pass http://sink/;
    }
    location /api/inicdent/ {
      access_log $TMP/access.log bench_noid;
      proxy_pass http://sink/;
    }
  }
  server {
    listen unix:$TMP/sink.sock backlog=4096;
    access_log off;
    keepalive_requests 1000000;
    location / { return 200; }
  }
}
EOF
nginx -t -q -c "$TMP/nginx.conf" -p "$TMP" -e "$TMP/error.log"
nginx -c "$TMP/nginx.conf" -p "$TMP" -e "$TMP/error.log" &
NGINX_PID=$!
for _ in $(seq 50); do
  [ -s "$TMP/nginx.pid" ] && break
  sleep 0.1
done
[ "$(cat "$TMP/nginx.pid")" = "$NGINX_PID" ] || { echo "nginx did not start" >&2; cat "$TMP/error.log" >&2; exit 1; }
URL=http://127.0.0.1:$PORT

# top's first frame has no interval to measure over: print the second's.
busiest() {
  top -b -d 0.5 -n 2 -w 100 | awk -v n="$1" '/^ *PID / {f++; if (f == 2) {print; k = 0; next}} f == 2 && k++ < n'
}

echo
echo "== machine: $(nproc) cores, $(uptime | sed 's/.*load average/load average/')"
echo "busiest processes over half a second (top):"
busiest 5

# 4. The receiver's ceiling under wrk, same path and log as the daemon.
cat >"$TMP/post.lua" <<'EOF'
-- POSTs a body of BODY_BYTES bytes shaped like a mapped incident.
local n = tonumber(os.getenv("BODY_BYTES") or "1400")
local head = '{"incidentId":"wrk","incidentInfo":"'
local tail = '"}'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
wrk.body = head .. string.rep("x", math.max(0, n - #head - #tail)) .. tail
EOF
probe() {  # bytes connections path -> requests per second
  BODY_BYTES=$1 timeout $((WRK_SECONDS + 20)) wrk -t1 -c"$2" -d"${WRK_SECONDS}s" -s "$TMP/post.lua" "$URL$3" \
    | tee "$TMP/wrk.out" >&2
  if grep -q 'Non-2xx' "$TMP/wrk.out"; then echo "bench/run.sh: receiver answered errors" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk.out"
}
echo
echo "== wrk: 1.4 KB JSON POSTs, 64 connections, ${WRK_SECONDS} s"
RPS=$(probe 1400 64 /api/incident/generic)
echo "== wrk: ${PDF_KB} KB POSTs, ${PDF_CONNS} connections, ${WRK_SECONDS} s"
RPS_BIG=$(probe $((PDF_KB * 1024)) "$PDF_CONNS" /api/inicdent/pdf)
CEIL_S=$(awk -v n="$FILES" -v r="$RPS" 'BEGIN {printf "%.3f", n / r}')
MBS=$(awk -v r="$RPS_BIG" -v b=$((PDF_KB * 1024)) 'BEGIN {printf "%.1f", r * b / 1e6}')

# The same bodies as a burst: PDF_FILES of them after 2 s idle (the daemon's
# quiet period), timed on the receiver's log as the daemon's burst is. wrk
# asks delay() before each request; past PDF_FILES it waits out the run.
# The daemon's burst is then set against a burst of wrk's, not only against
# its steady sending.
COLD_MBS=
if [ "$PDF_FILES" -gt 0 ]; then
  cat "$TMP/post.lua" - >"$TMP/cold.lua" <<'EOF'
local limit = tonumber(os.getenv("SEND_LIMIT"))
local issued = 0
function delay()
  if issued >= limit then return 3600000 end
  issued = issued + 1
  return 0
end
EOF
  cold_s=$(awk -v n="$PDF_FILES" -v b=$((PDF_KB * 1024)) -v m="$MBS" 'BEGIN {printf "%d", 2 + 3 * n * b / (m * 1e6 + 1)}')
  echo "== wrk, cold: ${PDF_FILES} POSTs of ${PDF_KB} KB after 2 s idle, ${PDF_CONNS} connections (a ${cold_s} s run)"
  sleep 2
  cold_from=$(stat -c %s "$TMP/access.log")
  BODY_BYTES=$((PDF_KB * 1024)) SEND_LIMIT=$PDF_FILES \
    timeout $((cold_s + 20)) wrk -t1 -c"$PDF_CONNS" -d"${cold_s}s" -s "$TMP/cold.lua" "$URL/api/inicdent/pdf?cold" \
    >"$TMP/wrk-cold.out" 2>&1 || true
  cold=$(tail -c +$((cold_from + 1)) "$TMP/access.log" | awk '$8 == "/api/inicdent/pdf?cold" && $2 == 200 {
      s = $1 - $5; if (n == 0 || s < first) first = s; if ($1 > last) last = $1; bytes += $3; n++ }
    END { if (n > 0 && last > first) printf "%.1f %d %.3f", bytes / (last - first) / 1e6, n, last - first }')
  read -r COLD_MBS cold_n cold_span <<<"${cold:-0 0 0}"
  echo "wrk, cold: $cold_n answered 200, first request start -> last end $cold_span s, $COLD_MBS MB/s"
fi
echo
echo "receiver ceiling: $RPS POSTs/s of 1.4 KB ($FILES uploads need at least $CEIL_S s); $MBS MB/s of ${PDF_KB} KB bodies"

# 5./6. The daemon's bursts against it.
echo
timeout 1800 "$BENCH_BUILD/bench/burst_nginx" "$BIN" "$URL" "$TMP/access.log" "$FILES" "$RUNS" "$PDF_FILES" "$PDF_KB" \
  | tee "$TMP/burst.out"
SPAN=$(awk '$1 == "median" {print $7}' "$TMP/burst.out")
PDF_MBS=$(sed -n 's/.* \([0-9.]*\) MB\/s;.*/\1/p' "$TMP/burst.out")
echo
echo "ratios: median span $SPAN s = $(awk -v s="$SPAN" -v c="$CEIL_S" 'BEGIN {printf "%.1f", s / c}')x the receiver's floor of $CEIL_S s;" \
  "PDF upload rate ${PDF_MBS:-?} MB/s = $(awk -v p="${PDF_MBS:-0}" -v m="$MBS" 'BEGIN {printf "%.2f", p / m}')x wrk's $MBS MB/s" \
  "(steady), $(awk -v p="${PDF_MBS:-0}" -v m="${COLD_MBS:-0}" 'BEGIN {printf "%.2f", (m > 0 ? p / m : 0)}')x its ${COLD_MBS:-?} MB/s (cold)"

# 7. Memory under an event flood and with large PDFs held in flight, against
# daemon_memory's own receiver on 127.0.0.1 (nginx cannot hold bodies).
echo
echo "== memory: a ${FLOOD_SECONDS} s event flood; ${INFLIGHT_PDFS} PDFs of ${INFLIGHT_MB} MB in flight"
YORV_BENCH_BINARY=$BIN timeout 600 "$BENCH_BUILD/bench/daemon_memory" "$FLOOD_SECONDS" "$INFLIGHT_PDFS" "$INFLIGHT_MB"
echo
echo "== load after: $(uptime | sed 's/.*load average/load average/')"
busiest 3

# 8. nginx is stopped by the EXIT trap (its master pid).
