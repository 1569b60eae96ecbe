#!/usr/bin/env bash
# Times halvorin-cli against the tools people use instead (sox, ffmpeg, flac, python), side by side in the
# same run. Each row runs ours and the peer interleaved (ours, peer, ours, peer, ...) and prints the medians
# of wall and CPU time, the peak resident memory of each, and the ratio ours/peer. Rows also check that the
# outputs agree. Benchmarks, not tests: nothing here fails on a time.
#
#     bench/peers.sh [path/to/halvorin-cli] [row ...]
#
# Rows live in bench/peers/*.sh; each defines a function named after its file. With no rows named, every
# row runs. RUNS (default 3) sets the runs per side; WORK (default a fresh folder on /dev/shm) holds inputs.
# BEFORE, the path of another halvorin-cli (the program before a change), adds a "(before)" line under each
# row that uses `measure_cli`, timed in the same run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/peers_lib.sh"

CLI=${1:-$here/../build/release/apps/halvorin-cli/halvorin-cli}
[ $# -gt 0 ] && shift
CLI=$(readlink -f "$CLI")
[ -n "${BEFORE:-}" ] && BEFORE=$(readlink -f "$BEFORE")
[ -x "$CLI" ] || { echo "peers: no halvorin-cli at $CLI (build it: bash scripts/demo)" >&2; exit 1; }
export CLI BEFORE

rows=("$@")
if [ ${#rows[@]} -eq 0 ]; then
  for f in "$here"/peers/*.sh; do rows+=("$(basename "$f" .sh)"); done
fi
peers_header
for row in "${rows[@]}"; do
  source "$here/peers/$row.sh"
  "row_$row"
done
