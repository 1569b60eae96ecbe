# The plain bounce against the plainest C program that does the same work (bench/peers_mix.c: pread the
# same WAVs a stretch at a time, sum as float, write 24-bit), both on the same cores (BOUNCE_CORES). The
# two mixes differ only by our dither: their difference stays below -120 dBFS. BOUNCE_C_TRACKS sets the
# track counts (default 16 64).
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_bounce_c() {
  local n dir
  for n in ${BOUNCE_C_TRACKS:-16 64}; do
    dir=$(bounce_inputs "$n")
    PEERS_CORES=1 measure_cli "bounce $n x 2 min vs C [cores $BOUNCE_CORES]" \
      "taskset -c $BOUNCE_CORES {cli} run --in $dir/S.brakel --bounce $dir/ours.wav" \
      "taskset -c $BOUNCE_CORES $PEERS_MIX $dir/cmix.wav $(echo "$dir"/t*.wav)"
    # The (before) runs wrote the same file last: check the output of the program under test.
    "$CLI" run --in "$dir/S.brakel" --bounce "$dir/ours.wav" >/dev/null
    check "bounce $n minus the C mixer's mix is below -120 dBFS" bash -c "
      sox -m -v 1 $dir/ours.wav -v -1 $dir/cmix.wav -n stat 2>&1 |
        awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
  done
}
