#!/bin/sh
# Runs one libFuzzer target for a bounded time over a scratch copy of its corpus.
set -eu
binary="$1"; corpus="$2"; work="$3"; seconds="$4"
rm -rf "$work"; mkdir -p "$work"
if [ -d "$corpus" ]; then cp -R "$corpus"/. "$work"/; fi
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work"
