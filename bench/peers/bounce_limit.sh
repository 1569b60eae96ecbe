# The plain bounce against the physical limit of its work: reading the same source files and writing as
# many bytes as the bounce writes, with nothing computed in between, both on the same cores (BOUNCE_CORES).
# Ours is meant to stay within 4x of it.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_bounce_limit() {
  local n dir size
  for n in 16 64; do
    dir=$(bounce_inputs "$n")
    "$CLI" run --in "$dir/S.brakel" --bounce "$dir/ours.wav" >/dev/null
    size=$(stat -c %s "$dir/ours.wav")
    PEERS_EACH=$BOUNCE_CORES measure_cli "bounce $n x 2 min vs i/o" \
      "taskset -c $BOUNCE_CORES {cli} run --in $dir/S.brakel --bounce $dir/ours.wav" \
      "taskset -c $BOUNCE_CORES sh -c 'cat $dir/t*.wav > /dev/null && head -c $size /dev/zero > $dir/limit.wav'"
    check "the limit wrote as many bytes as the bounce" test "$(stat -c %s "$dir/limit.wav")" = "$size"
  done
}
