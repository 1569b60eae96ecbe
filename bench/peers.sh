#!/usr/bin/env bash
# Times halvorin-cli against the tools people use instead (sox, ffmpeg, flac, python), side by side in the
# same run. Each row runs ours and the peer interleaved (ours, peer, ours, peer, ...) and prints the medians
# of wall and CPU time, the peak resident memory of each, and the ratio ours/peer. Rows also check that the
# outputs agree. Benchmarks, not tests: nothing here fails on a time; but a row whose command fails or
# whose outputs differ prints no figures, and the script then exits non-zero.
#
#     bench/peers.sh [build folder or halvorin-cli] [row ...]
#
# The program is given as the build folder (build/release) or as the program itself; by default the one
# in build/release.
# Rows live in bench/peers/*.sh; each defines a function named after its file. With no rows named, every
# row runs. RUNS (default 3) sets the runs per side; WORK holds inputs, kept for the next run; by default a
# fresh folder on /dev/shm, removed at the end (a run's inputs fill gigabytes of memory there).
# BEFORE, another halvorin-cli (the program before a change; its build folder or the program), adds a
# "(before)" line under each row that uses `measure_cli`, timed in the same run. PEERS_PIN (default 0, one
# core; "none" for no pinning) holds every timed run of either side to the same cores.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
own_work=$([ -n "${WORK:-}" ] || echo 1)
source "$here/peers_lib.sh"
[ -z "$own_work" ] || trap 'rm -rf "$WORK"' EXIT

# The program a path names: the path itself, or the halvorin-cli of the build folder it names.
peers_program() {
  local path=$1
  [ -d "$path" ] && path=$path/apps/halvorin-cli/halvorin-cli
  readlink -m "$path"
}
CLI=$(peers_program "${1:-$here/../build/release}")
[ $# -gt 0 ] && shift
[ -z "${BEFORE:-}" ] || BEFORE=$(peers_program "$BEFORE")
# A folder is "executable" too: only a file that runs is a program to time.
[ -f "$CLI" ] && [ -x "$CLI" ] ||
  { echo "peers: no halvorin-cli at $CLI (give the build folder or the program; build it: bash scripts/demo)" >&2; exit 1; }
if [ -n "${BEFORE:-}" ] && ! { [ -f "$BEFORE" ] && [ -x "$BEFORE" ]; }; then
  echo "peers: BEFORE is neither a build folder nor a program: $BEFORE" >&2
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
        if [ "$failed" = 1 ]; then printf '%-60s no figures (see below)\n' "${line:0:60}"; else echo "$line"; fi ;;
      *) echo "$line" ;;
    esac
  done <"$out"
  if [ "$failed" = 1 ]; then
    status=1
    sed 's/^/  FAILED: /' "$PEERS_FAILED"
  fi
done
exit $status
