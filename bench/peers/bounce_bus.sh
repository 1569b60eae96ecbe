# A bounce of a bus against the main bounce of the same session: four distinct stereo 24-bit tracks of ten
# minutes, each sending to the bus at 0 dB after its fader, and each also playing into the main mix. The bus
# bounce renders only what reaches the bus, once, so it should cost no more CPU than the main bounce. With
# unity faders and pans the bus holds the very samples of the main mix, so the two files must be the same
# bytes; with BEFORE set, the bus bounce must also be the bytes the earlier build wrote.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_bounce_bus() {
  local dir cmds=() i
  dir=$(bounce_inputs 4 10)
  if [ ! -f "$dir/bus/S.brakel" ]; then
    for i in 1 2 3 4; do cmds+=(--cmd "mix.send={\"bus\":\"FX\",\"tracks\":[\"Track $i\"],\"level_db\":0}"); done
    "$CLI" run --in "$dir/S.brakel" "${cmds[@]}" --save "$dir/bus/S.brakel" >/dev/null
  fi
  local bus="file.bounce_mix={\"path\":\"$dir/bus.wav\",\"source\":\"FX\"}"
  local main="file.bounce_mix={\"path\":\"$dir/main.wav\"}"
  measure_cli "bus bounce 4 x 10 min vs main bounce" \
    "{cli} run --in $dir/bus/S.brakel --cmd '$bus'" "$CLI run --in $dir/bus/S.brakel --cmd '$main'"
  if [ -n "${BEFORE:-}" ]; then
    "$BEFORE" run --in "$dir/bus/S.brakel" --cmd "${bus//bus.wav/bus-before.wav}" >/dev/null
  fi
  "$CLI" run --in "$dir/bus/S.brakel" --cmd "$bus" >/dev/null
  check "the bus bounce is the main bounce's bytes" cmp "$dir/bus.wav" "$dir/main.wav"
  if [ -n "${BEFORE:-}" ]; then
    check "the bus bounce is the bytes BEFORE wrote" cmp "$dir/bus.wav" "$dir/bus-before.wav"
  fi
}
