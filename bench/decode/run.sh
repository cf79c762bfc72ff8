#!/usr/bin/env bash
# Decoding cost of an ingest batch (Google Benchmark), then the peak memory of decoding one body.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/build/bench/decode/decode_bench" --benchmark_min_time=1
"$root/build/bench/decode/decode_rss"
