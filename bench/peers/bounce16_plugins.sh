# The bounce of sixteen two-minute stereo tracks, each through an external CLAP plug-in (the CLAP host's
# test gain at unity, built here), against the same program bouncing the same tracks without it. External
# plug-ins run in helper processes, one per instance: the difference is what that costs (the gain
# reports a latency, so the two mixes are not the same samples). With BEFORE, its bounce through the
# plug-ins must be the same bytes as ours.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_bounce16_plugins() {
  local dir plugins="$WORK/clap_gain" src cmds=() i
  dir=$(bounce_inputs 16)
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ ! -f "$plugins/Gain.clap" ]; then
    mkdir -p "$plugins"
    c++ -std=c++20 -O2 -shared -fPIC -fvisibility=hidden -I "$src/libs/clap-host/include" \
      -I "$src/libs/clap-host/tests/plugin" "$src/libs/clap-host/tests/plugin/test_plugin.cpp" -o "$plugins/Gain.clap"
  fi
  export CLAP_PATH=$plugins XDG_CACHE_HOME=$plugins/cache
  if [ ! -f "$dir/P.brakel" ]; then
    for ((i = 1; i <= 16; i++)); do cmds+=(--cmd "mix.insert={\"track\":\"Track $i\",\"plugin\":\"clap:test.gain\"}"); done
    "$CLI" run --in "$dir/S.brakel" "${cmds[@]}" --save "$dir/P.brakel" >/dev/null
  fi
  PEERS_CORES=all measure_cli "bounce 16, 16 CLAP (vs none)" "{cli} run --in $dir/P.brakel --bounce $dir/plugins.wav" \
    "$CLI run --in $dir/S.brakel --bounce $dir/plain.wav"
  "$CLI" run --in "$dir/P.brakel" --bounce "$dir/plugins.wav" >/dev/null
  check "the bounce through the plug-ins is as long as the plain one" \
    bash -c "[ \$(stat -c %s $dir/plugins.wav) = \$(stat -c %s $dir/plain.wav) ]"
  # The plug-ins running apart change no sample: the unchanged program, running them in process, wrote
  # the same bytes.
  if [ -n "${BEFORE:-}" ]; then
    "$BEFORE" run --in "$dir/P.brakel" --bounce "$dir/before.wav" >/dev/null
    check "the bounce through the plug-ins is the unchanged program's, byte for byte" \
      cmp -s "$dir/plugins.wav" "$dir/before.wav"
  fi
}
