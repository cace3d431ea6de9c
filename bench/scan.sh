#!/usr/bin/env bash
# First scan and rescan of a generated library, side by side in one run with the reference tools:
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
echo "--- ours"
XDG_DATA_HOME="$work/xdg" /usr/bin/time -f "wall %e s, peak RSS %M KB" "$bin/bench-scan" "$lib" 2>&1

echo "--- (a) sha256sum + vipsthumbnail, $cores in parallel"
rm -rf "$work/vips"; mkdir -p "$work/vips"
# Each batch answers 0: xargs stops every batch after one that fails (the zero-filled file makes
# vipsthumbnail fail), which would leave most files undone and the figure meaningless.
# One thread per vips process: the parallelism comes from xargs, and vips' own threads on top of it
# only oversubscribe the cores (measured slower).
a=$(VIPS_CONCURRENCY=1 secs bash -c "find '$lib' -type f -iname '*.jpg' -size +1k -print0 | xargs -0 -P$cores -n 8 sh -c 'sha256sum \"\$@\" >/dev/null; vipsthumbnail --size 320 -o $work/vips/%s.jpg[Q=82] \"\$@\" 2>/dev/null; exit 0' _")
echo "wall $a s ($(ls "$work/vips" | wc -l) thumbnails)"
echo "--- (b) cat to /dev/null"
b=$(secs bash -c "find '$lib' -type f -print0 | xargs -0 cat >/dev/null")
echo "wall $b s"
echo "--- (c) find with stat"
c=$(secs find "$lib" -printf '%s %T@\n')
echo "wall $c s"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
