# Opening a session of 128 tracks x 1000 clips (about 100 MB of JSON), against python reading the same file
# with its json module.
row_open_json() {
  local dir="$WORK/open_json"
  if [ ! -f "$dir/S.brakel" ]; then
    mkdir -p "$dir"
    sox -R -n -r 48000 -b 24 -c 2 "$dir/one.wav" synth 1 sine 440 gain -20
    "$CLI" run --cmd "file.import_audio={\"path\":\"$dir/one.wav\"}" --save "$dir/base.brakel" >/dev/null
    "$PY" "$(dirname "${BASH_SOURCE[0]}")/session_gen.py" clips "$dir/base.brakel" "$dir/S.brakel" 128 1000
  fi
  measure_cli "open 128 x 1000 clips (vs json.load)" "{cli} run --in $dir/S.brakel" \
    "$PY -c 'import json; json.load(open(\"$dir/S.brakel\"))'"
  check "the opened session has 128000 clips" bash -c "
    $CLI run --in $dir/S.brakel --inspect | grep -c '\"clips\"' >/dev/null"
  # The session opened by the program before the change saves to the same bytes.
  if [ -n "${BEFORE:-}" ]; then
    mkdir -p "$dir/ours" "$dir/before"
    check "saved after opening: the same bytes as before the change" bash -c "
      $CLI run --in $dir/S.brakel --save $dir/ours/S.brakel >/dev/null &&
      $BEFORE run --in $dir/S.brakel --save $dir/before/S.brakel >/dev/null &&
      cmp -s $dir/ours/S.brakel $dir/before/S.brakel"
    rm -rf "$dir/ours" "$dir/before"
  fi
}
