# Peak memory of `convert` on a ten-minute stereo file, beside sox doing the same conversion: passing a
# 24-bit WAV through, cutting it to dithered 16 bits, resampling it, writing AIFF and FLAC (also at a new
# rate) and reading FLAC and AIFF back. The goal is a bounded amount whatever the file's length (< 64 MiB); each output is checked
# against the peer's (same samples, or for the dithered and resampled ones the same frame count).
row_convert_memory() {
  local in flac aiff
  in=$(peers_long_wav 44100 24)
  flac="$WORK/cm_in.flac"
  aiff="$WORK/cm_in.aiff"
  [ -f "$flac" ] || flac -s -f -o "$flac" "$in"
  [ -f "$aiff" ] || sox "$in" "$aiff"
  memory_line() {
    local name=$1 ours=$2 peer=$3
    measure_cli "$name" "$ours" "$peer"
  }
  memory_line "memory WAV24 -> WAV24" "{cli} convert $in $WORK/cm_w24.wav --bit-depth 24" "sox $in $WORK/cm_w24_sox.wav"
  memory_line "memory WAV24 -> WAV16" "{cli} convert $in $WORK/cm_w16.wav --bit-depth 16" \
    "sox $in -b 16 $WORK/cm_w16_sox.wav"
  memory_line "memory --rate 48000" "{cli} convert $in $WORK/cm_r48.wav --rate 48000" \
    "sox $in $WORK/cm_r48_sox.wav rate -v 48000"
  memory_line "memory WAV24 -> FLAC" "{cli} convert $in $WORK/cm_f.flac" "flac -s -f -o $WORK/cm_f_peer.flac $in"
  memory_line "memory WAV24 -> AIFF24" "{cli} convert $in $WORK/cm_a.aiff --bit-depth 24" \
    "sox $in $WORK/cm_a_sox.aiff"
  memory_line "memory FLAC --rate 48000" "{cli} convert $in $WORK/cm_fr.flac --rate 48000 --bit-depth 24" \
    "sox $in $WORK/cm_fr_sox.flac rate -v 48000"
  memory_line "memory FLAC -> WAV24" "{cli} convert $flac $WORK/cm_fw.wav --bit-depth 24" \
    "flac -s -d -f -o $WORK/cm_fw_peer.wav $flac"
  memory_line "memory AIFF -> WAV24" "{cli} convert $aiff $WORK/cm_aw.wav --bit-depth 24" \
    "sox $aiff $WORK/cm_aw_sox.wav"
  # The (before) runs wrote the same files last: make them again with the program under test.
  "$CLI" convert "$in" "$WORK/cm_w24.wav" --bit-depth 24 >/dev/null
  "$CLI" convert "$in" "$WORK/cm_w16.wav" --bit-depth 16 >/dev/null
  "$CLI" convert "$in" "$WORK/cm_r48.wav" --rate 48000 >/dev/null
  "$CLI" convert "$in" "$WORK/cm_f.flac" >/dev/null
  "$CLI" convert "$in" "$WORK/cm_a.aiff" --bit-depth 24 >/dev/null
  "$CLI" convert "$in" "$WORK/cm_fr.flac" --rate 48000 --bit-depth 24 >/dev/null
  "$CLI" convert "$flac" "$WORK/cm_fw.wav" --bit-depth 24 >/dev/null
  "$CLI" convert "$aiff" "$WORK/cm_aw.wav" --bit-depth 24 >/dev/null
  local lib
  lib="$(dirname "${BASH_SOURCE[0]}")/../peers_lib.sh"
  check "WAV24 pass-through holds sox's samples" bash -c "source '$lib' && same_samples $WORK/cm_w24.wav $WORK/cm_w24_sox.wav"
  check "dithered WAV16 has sox's frame count" test "$(soxi -s "$WORK/cm_w16.wav")" = "$(soxi -s "$WORK/cm_w16_sox.wav")"
  check "resampled WAV has sox's frame count" test "$(soxi -s "$WORK/cm_r48.wav")" = "$(soxi -s "$WORK/cm_r48_sox.wav")"
  check "our FLAC holds flac's samples" bash -c "source '$lib' && same_samples $WORK/cm_f.flac $WORK/cm_f_peer.flac"
  check "our AIFF holds sox's samples" bash -c "source '$lib' && same_samples $WORK/cm_a.aiff $WORK/cm_a_sox.aiff"
  check "resampled FLAC has sox's frame count" test "$(soxi -s "$WORK/cm_fr.flac")" = "$(soxi -s "$WORK/cm_fr_sox.flac")"
  check "FLAC to WAV holds flac -d's samples" bash -c "source '$lib' && same_samples $WORK/cm_fw.wav $WORK/cm_fw_peer.wav"
  check "AIFF to WAV holds sox's samples" bash -c "source '$lib' && same_samples $WORK/cm_aw.wav $WORK/cm_aw_sox.wav"
}
