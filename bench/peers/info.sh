# The report of a ten-minute WAV, against soxi; both must count the same frames.
row_info() {
  local in
  in=$(peers_long_wav 44100 24)
  measure_cli "info 10-min WAV (vs soxi)" "{cli} info $in" "soxi $in"
  check "info counts the frames soxi counts" \
    test "$("$CLI" info "$in" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["frames"])')" = "$(soxi -s "$in")"
}
