# Peak memory of the plain bounce beside its output. The WAV file is written as the mix is made, and the mix
# (32-bit floats) is held only a few megabytes at a time, for the meters and the file; the sources are read
# from their files as the render goes. So the bounce's peak is meant to stay under 256 MiB however many
# tracks there are and however long the mix.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_bounce_memory() {
  local n dir wall cpu rss size frames
  for n in ${BOUNCE_MEMORY_TRACKS:-16 64 128}; do
    dir=$(bounce_inputs "$n")
    # A stale mix from another row must not stand in for this bounce's.
    rm -f "$dir/ours.wav"
    read -r wall cpu rss < <(peers_time_once "$CLI run --in $dir/S.brakel --bounce $dir/ours.wav")
    [ -s "$dir/ours.wav" ] || { echo "bounce $n: no output"; return 1; }
    local mix=() f
    for f in "$dir"/t*.wav; do mix+=(-v 1 "$f"); done
    [ -s "$dir/peer.wav" ] || sox -m "${mix[@]}" -b 24 "$dir/peer.wav"
    check "bounce $n minus sox -m is below -120 dBFS" bash -c "
      sox -m -v 1 $dir/ours.wav -v -1 $dir/peer.wav -n stat 2>&1 |
        awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
    size=$(stat -c %s "$dir/ours.wav")
    frames=$(soxi -s "$dir/ours.wav")
    awk -v n="$n" -v rss="$rss" -v size="$size" -v frames="$frames" 'BEGIN {
      mib = 1048576; mix = frames * 2 * 4
      printf "@figures bounce %d x 2 min memory: peak %.1f MiB (goal <= 256), mix %.1f MiB as floats, file %.1f MiB (neither held)\n",
        n, rss / 1024, mix / mib, size / mib }'
  done
}
