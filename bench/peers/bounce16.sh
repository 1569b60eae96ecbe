# The plain bounce of a session of stereo 24-bit two-minute tracks, against sox mixing the same files at
# unity gain. The two mixes differ only by our dither: their difference stays below -120 dBFS. Both sides
# run on the same cores (BOUNCE_CORES, one by default): sox mixes on one thread, the bounce on as many as
# it is given, so on more cores the wall time would set them against one.

# Makes (once per run) N tracks of MINUTES (default 2) and the session playing them in $WORK/bounceN (or
# bounceN_MINUTES); prints the folder. Each track is quieter the more there are, so that no mix reaches full
# scale: where it would, sox clips its running sum input by input and the two mixes part for reasons that
# have nothing to do with ours.
bounce_inputs() {
  local n=$1 minutes=${2:-2} dir="$WORK/bounce$1" i gain
  [ "$minutes" = 2 ] || dir="$WORK/bounce${n}_$minutes"
  gain=$(awk -v n="$n" 'BEGIN { printf "%.1f", -32 - (n > 16 ? 20 * log(n / 16) / log(10) : 0) }')
  if [ ! -f "$dir/S.brakel" ]; then
    mkdir -p "$dir"
    local files=()
    for ((i = 1; i <= n; i++)); do
      sox -R -n -r 48000 -b 24 -c 2 "$dir/t$i.wav" synth $((60 * minutes)) sine $((90 + 37 * i)) \
        sine $((200 + 53 * i)) gain "$gain"
      files+=("$dir/t$i.wav")
    done
    "$CLI" run --cmd "file.import_audio={\"path\":\"$dir/t1.wav\"}" --save "$dir/base.brakel" >/dev/null
    "$PY" "$(dirname "${BASH_SOURCE[0]}")/session_gen.py" audio "$dir/base.brakel" "$dir/S.brakel" "${files[@]}"
  fi
  echo "$dir"
}

bounce_row() {
  local n=$1 dir
  dir=$(bounce_inputs "$n")
  local mix=() f
  for f in "$dir"/t*.wav; do mix+=(-v 1 "$f"); done
  PEERS_CORES=$BOUNCE_CORES PEERS_EACH=$BOUNCE_CORES measure_cli "bounce $n x 2 min vs sox" \
    "taskset -c $BOUNCE_CORES {cli} run --in $dir/S.brakel --bounce $dir/ours.wav" \
    "taskset -c $BOUNCE_CORES sox -m ${mix[*]} -b 24 $dir/peer.wav"
  # The (before) runs wrote the same file last: check the output of the program under test.
  "$CLI" run --in "$dir/S.brakel" --bounce "$dir/ours.wav" >/dev/null
  check "bounce $n minus sox -m is below -120 dBFS" bash -c "
    sox -m -v 1 $dir/ours.wav -v -1 $dir/peer.wav -n stat 2>&1 |
      awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
}

row_bounce16() { bounce_row 16; }
