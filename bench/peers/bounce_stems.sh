# Stems of sixteen stereo 24-bit one-minute tracks against sox copying each track to a 24-bit file, both on
# one core. A stem reads and processes only the track it holds, so the sixteen should cost little more than
# the copies. Each stem must hold its track's samples (the difference below -120 dBFS: ours is dithered);
# with BEFORE set, every stem must also be the bytes the earlier build wrote.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_bounce_stems() {
  local dir i copies=""
  dir=$(bounce_inputs 16 1)
  for i in $(seq 1 16); do copies+="sox $dir/t$i.wav -b 24 $dir/o$i.wav; "; done
  local stems="file.bounce_stems={\"dir\":\"$dir/st\"}"
  measure_cli "stems 16 x 1 min vs 16 sox copies" \
    "{cli} run --in $dir/S.brakel --cmd '$stems'" "bash -c '$copies'"
  if [ -n "${BEFORE:-}" ]; then
    rm -rf "$dir/st-before"
    "$BEFORE" run --in "$dir/S.brakel" --cmd "${stems//\/st\"/\/st-before\"}" >/dev/null
  fi
  rm -rf "$dir/st"
  "$CLI" run --in "$dir/S.brakel" --cmd "$stems" >/dev/null
  for i in $(seq 1 16); do
    check "stem $i minus its track is below -120 dBFS" bash -c "
      sox -m -v 1 \"\$(ls $dir/st/*' - Track $i.wav')\" -v -1 $dir/t$i.wav -n stat 2>&1 |
        awk '/Maximum amplitude/ { exit !(\$3 < 1e-6) }'"
  done
  if [ -n "${BEFORE:-}" ]; then
    check "every stem is the bytes BEFORE wrote" diff -r "$dir/st" "$dir/st-before"
  fi
}
