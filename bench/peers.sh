#!/usr/bin/env bash
# Times halvorin-cli against the tools people use instead (sox, ffmpeg, flac, python), side by side in the
# same run. Each row runs ours and the peer interleaved (ours, peer, ours, peer, ...) and prints the medians
# of wall and CPU time, the peak resident memory of each, and the ratio ours/peer. Rows also check that the
# outputs agree. Benchmarks, not tests: nothing here fails on a time; but a row whose command fails or
# whose outputs differ prints no figures, and the script then exits non-zero.
#
#     bench/peers.sh [path/to/halvorin-cli] [row ...]
#
# Rows live in bench/peers/*.sh; each defines a function named after its file. With no rows named, every
# row runs. RUNS (default 3) sets the runs per side; WORK holds inputs, kept for the next run; by default a
# fresh folder on /dev/shm, removed at the end (a run's inputs fill gigabytes of memory there).
# BEFORE, the path of another halvorin-cli (the program before a change), adds a "(before)" line under each
# row that uses `measure_cli`, timed in the same run. PEERS_PIN (default 0,1; "none" for no pinning) holds
# every timed run of either side to the same cores.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
own_work=$([ -n "${WORK:-}" ] || echo 1)
source "$here/peers_lib.sh"
[ -z "$own_work" ] || trap 'rm -rf "$WORK"' EXIT

CLI=${1:-$here/../build/release/apps/halvorin-cli/halvorin-cli}
[ $# -gt 0 ] && shift
CLI=$(readlink -f "$CLI")
[ -n "${BEFORE:-}" ] && BEFORE=$(readlink -f "$BEFORE")
# A folder is "executable" too: only a file that runs is a program to time.
[ -f "$CLI" ] && [ -x "$CLI" ] || { echo "peers: no halvorin-cli at $CLI (build it: bash scripts/demo)" >&2; exit 1; }
if [ -n "${BEFORE:-}" ] && ! { [ -f "$BEFORE" ] && [ -x "$BEFORE" ]; }; then
  echo "peers: BEFORE is not a program: $BEFORE" >&2
  exit 1
fi
export CLI BEFORE

rows=("$@")
if [ ${#rows[@]} -eq 0 ]; then
  for f in "$here"/peers/*.sh; do rows+=("$(basename "$f" .sh)"); done
fi
# Each row runs in a subshell that stops at its first failing command; its figures are printed only when
# every command of the row succeeded and every check held. Otherwise the row says why, and the script
# fails at the end.
status=0
out=$WORK/.row-output
peers_header
for row in "${rows[@]}"; do
  source "$here/peers/$row.sh"
  : >"$PEERS_FAILED"
  set +e
  ( set -e; "row_$row" ) >"$out" 2>"$out.err"
  rc=$?
  set -e
  [ $rc -eq 0 ] || peers_fail "the row stopped with status $rc: $(tail -1 "$out.err")"
  failed=$([ -s "$PEERS_FAILED" ] && echo 1 || echo 0)
  while IFS= read -r line; do
    case "$line" in
      "@figures "*)
        line=${line#@figures }
        if [ "$failed" = 1 ]; then printf '%-34s no figures (see below)\n' "${line:0:34}"; else echo "$line"; fi ;;
      *) echo "$line" ;;
    esac
  done <"$out"
  if [ "$failed" = 1 ]; then
    status=1
    sed 's/^/  FAILED: /' "$PEERS_FAILED"
  fi
done
exit $status
