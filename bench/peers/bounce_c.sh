# The plain bounce against the plainest C program that does the same work (bench/peers_mix.c: pread the
# same WAVs a stretch at a time, sum as float, write 24-bit), both on the same cores (BOUNCE_CORES). The
# two mixes differ only by our dither: their difference stays below -120 dBFS. With BEFORE, our bounce must
# also be the unchanged program's, byte for byte.
#
# BOUNCE_C_TRACKS sets the sessions: track counts of two-minute tracks, or TRACKSxMINUTES (default
# "16 64"; the full set is "16 64 128 16x10"). BOUNCE_COLD=1 empties the system's page cache before every
# run of either side (untimed), so that both read their files from the disk: it needs root and WORK on a
# disk rather than /dev/shm, and it slows everything else running on the machine for a while.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

bounce_c_drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }

row_bounce_c() {
  local size n minutes dir label cold=""
  if [ "${BOUNCE_COLD:-0}" = 1 ]; then
    if [ "$(stat -f -c %T "$WORK")" = tmpfs ]; then
      peers_fail "BOUNCE_COLD needs WORK on a disk: $WORK is in memory"
      return 0
    fi
    cold=", cold"
  fi
  for size in ${BOUNCE_C_TRACKS:-16 64}; do
    n=${size%x*}
    minutes=$([ "$size" = "$n" ] && echo 2 || echo "${size#*x}")
    dir=$(bounce_inputs "$n" "$minutes")
    label="bounce $n x $minutes min vs C$cold [cores $BOUNCE_CORES]"
    PEERS_BEFORE_EACH=$([ -n "$cold" ] && echo bounce_c_drop_caches || true) PEERS_CORES=$BOUNCE_CORES \
      measure_cli "$label" \
      "taskset -c $BOUNCE_CORES {cli} run --in $dir/S.brakel --bounce $dir/ours.wav" \
      "taskset -c $BOUNCE_CORES $PEERS_MIX $dir/cmix.wav $(echo "$dir"/t*.wav)"
    # The (before) runs wrote the same file last: check the output of the program under test.
    "$CLI" run --in "$dir/S.brakel" --bounce "$dir/ours.wav" >/dev/null
    check "bounce $n x $minutes minus the C mixer's mix is below -120 dBFS" bash -c "
      sox -m -v 1 $dir/ours.wav -v -1 $dir/cmix.wav -n stat 2>&1 |
        awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
    if [ -n "${BEFORE:-}" ]; then
      "$BEFORE" run --in "$dir/S.brakel" --bounce "$dir/before.wav" >/dev/null
      check "bounce $n x $minutes is the unchanged program's, byte for byte" cmp -s "$dir/ours.wav" "$dir/before.wav"
    fi
  done
}
