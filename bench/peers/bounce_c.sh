# The plain bounce against the plainest C program that does the same work (bench/peers_mix.c: pread the
# same files a stretch at a time, sum as float, write 24-bit), both sides on the same cores (BOUNCE_CORES,
# one by default: the C mixer works on one thread). Each session in two shapes: as imported (the tracks
# play the 24-bit WAVs they were made as) and as saved (the same session saved, its media the 32-bit float
# WAVs in "Audio Files" that every save writes), the C mixer reading the same files as ours in each. The
# two mixes differ only by our dither: their difference stays below -120 dBFS. With BEFORE, our bounce must
# also be the unchanged program's, byte for byte.
#
# BOUNCE_C_TRACKS sets the sessions: track counts of two-minute tracks, or TRACKSxMINUTES (default
# "16 64"; the full set is "16 64 128 16x10"). BOUNCE_COLD=1 empties the system's page cache before every
# run of either side (untimed), so that both read their files from the disk: it needs root and WORK on a
# disk rather than /dev/shm, and it slows everything else running on the machine for a while.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

bounce_c_drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }

# The session of bounce_inputs's folder DIR saved by the program under test into DIR/saved (once per run);
# prints the saved session's path.
bounce_c_saved() {
  local dir=$1
  [ -f "$dir/saved/S.brakel" ] || "$CLI" run --in "$dir/S.brakel" --save "$dir/saved/S.brakel" >/dev/null
  echo "$dir/saved/S.brakel"
}

row_bounce_c() {
  local size n minutes dir label shape session files cold="" f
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
    for shape in import saved; do
      if [ "$shape" = import ]; then
        session=$dir/S.brakel
        files=" $(echo "$dir"/t*.wav)"
        label="bounce $n x $minutes min vs C, imported$cold"
      else
        session=$(bounce_c_saved "$dir")
        files=""
        for f in "$dir/saved/Audio Files"/*.wav; do files+=" '$f'"; done
        label="bounce $n x $minutes min vs C, saved$cold"
      fi
      PEERS_BEFORE_EACH=$([ -n "$cold" ] && echo bounce_c_drop_caches || true) PEERS_CORES=$BOUNCE_CORES \
        PEERS_EACH=$BOUNCE_CORES measure_cli "$label" \
        "taskset -c $BOUNCE_CORES {cli} run --in $session --bounce $dir/ours.wav" \
        "taskset -c $BOUNCE_CORES $PEERS_MIX $dir/cmix.wav$files"
      # The (before) runs wrote the same file last: check the output of the program under test.
      "$CLI" run --in "$session" --bounce "$dir/ours.wav" >/dev/null
      check "bounce $n x $minutes ($shape) minus the C mixer's mix is below -120 dBFS" bash -c "
        sox -m -v 1 $dir/ours.wav -v -1 $dir/cmix.wav -n stat 2>&1 |
          awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
      if [ -n "${BEFORE:-}" ]; then
        "$BEFORE" run --in "$session" --bounce "$dir/before.wav" >/dev/null
        check "bounce $n x $minutes ($shape) is the unchanged program's, byte for byte" \
          cmp -s "$dir/ours.wav" "$dir/before.wav"
      fi
    done
  done
}
