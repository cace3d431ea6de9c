#!/usr/bin/env bash
# First scan and rescan of a generated library through the loopback host, side by side in one run with
# the reference tools:
# (a) sha256sum plus vipsthumbnail over the same JPEGs on all cores, (b) cat of every file to
# /dev/null (the I/O floor), (c) find with stat of the tree (the rescan floor).
# Usage: bench/scan.sh [PHOTOS] [MEGAPIXELS] [camera]   (defaults 500 and 12; "camera" makes the
# library camera-like: quality 92-97, MEGAPIXELS to twice that, a share of 4:4:4, EXIF previews)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
photos="${1:-500}"; mp="${2:-12}"; kind="${3:-plain}"
"$root/scripts/build" release >/dev/null
bin="$root/build/release"
work="${BENCH_DIR:-/tmp/ardeno-bench-scan}"
lib="$work/lib-$photos-$mp-$kind"
camera=0; [ "$kind" = camera ] && camera=1
if [ ! -d "$lib" ]; then
  mkdir -p "$work"
  "$bin/make-library" "$lib" --photos "$photos" --mp "$mp" --sets 20 --videos 5 --dups 10 --camera "$camera"
fi
cores="$(nproc)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "library: $lib ($(du -sh "$lib" | cut -f1)), $cores cores; files are in the page cache for every run"
find "$lib" -type f -print0 | xargs -0 cat >/dev/null  # warm the cache once so every contender reads from memory

secs() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

rm -rf "$work/xdg"; mkdir -p "$work/xdg"
echo "--- ours: ardeno-dev, driven by its HTTP commands as the page drives it"
token=bench-scan-token
XDG_DATA_HOME="$work/xdg" ARDENO_DEV_TOKEN=$token "$bin/ardeno-dev" --port 0 >"$work/host.out" 2>"$work/host.err" &
host=$!
trap 'kill "$host" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do grep -q '^ARDENO_DEV ' "$work/host.out" 2>/dev/null && break; sleep 0.1; done
base="$(sed -n 's|^ARDENO_DEV \(http://127.0.0.1:[0-9]*\)/.*|\1|p' "$work/host.out")"
[ -n "$base" ] || { echo "ardeno-dev did not start" >&2; cat "$work/host.err" >&2; exit 1; }
ipc() { curl -sS -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$2" "$base/ipc/$1"; }
field() { python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["ok"], r; v=r["v"]; print(v.get(sys.argv[1]) if isinstance(v, dict) else v)' "$1"; }
id="$(ipc add_source "{\"label\":\"bench\",\"rootPath\":\"$lib\",\"kind\":\"local\"}" | field id)"
# The time from the request to its reply (curl's own measure), as the page waits for it.
scan() {
  local reply
  reply="$(curl -sS -w '\n%{time_total}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"sourceId\":$id}" "$base/ipc/scan_source")"
  echo "$reply" | head -n 1 | python3 -c 'import json,sys; r=json.load(sys.stdin); assert r["ok"], r; v=r["v"]; print("%s candidates, %s added, %s duplicates, %s already in, %s errors" % (v["total_candidates"], v["added"], v["duplicates"], v["already_in"], v["errors"]))'
  echo "$1: wall $(echo "$reply" | tail -n 1) s"
}
cpu() { awk -v t="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / t}' "/proc/$host/stat"; }
cpu0=$(cpu)
scan "first scan"
echo "processor time of the host in the first scan: $(echo "$(cpu) - $cpu0" | bc) s"
echo "peak RSS of the host after the first scan: $(awk '/VmHWM/ {print $2, $3}' /proc/$host/status)"
for i in 1 2 3 4 5; do scan "rescan $i"; done
echo "peak RSS of the host: $(awk '/VmHWM/ {print $2, $3}' /proc/$host/status), now $(awk '/VmRSS/ {print $2, $3}' /proc/$host/status)"
kill "$host"; wait "$host" 2>/dev/null || true
trap - EXIT

echo "--- (a) sha256sum + vipsthumbnail, $cores in parallel"
rm -rf "$work/vips"; mkdir -p "$work/vips"
# Each batch answers 0: xargs stops every batch after one that fails (the zero-filled file makes
# vipsthumbnail fail), which would leave most files undone and the figure meaningless.
# One thread per vips process: the parallelism comes from xargs, and vips' own threads on top of it
# only oversubscribe the cores (measured slower).
a=$(VIPS_CONCURRENCY=1 secs /usr/bin/time -f '%U %S' -o "$work/a.time" bash -c "find '$lib' -type f -iname '*.jpg' -size +1k -print0 | xargs -0 -P$cores -n 8 sh -c 'sha256sum \"\$@\" >/dev/null; vipsthumbnail --size 320 -o $work/vips/%s.jpg[Q=82] \"\$@\" 2>/dev/null; exit 0' _")
echo "wall $a s ($(ls "$work/vips" | wc -l) thumbnails), processor time $(awk '{print $1 + $2}' "$work/a.time") s"
echo "--- (b) cat to /dev/null"
b=$(secs bash -c "find '$lib' -type f -print0 | xargs -0 cat >/dev/null")
echo "wall $b s"
echo "--- (c) find with stat"
for i in 1 2 3 4 5; do echo "wall $(secs find "$lib" -printf '%s %T@\n') s"; done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
