# The first save after importing a ten-minute MP3 (at the session's 48 kHz): the import leaves the decoded
# audio in a scratch copy, and the save writes it into "Audio Files" as a 32-bit float WAV, a stretch at a
# time. Against ffmpeg decoding the same file into a float WAV. Goal: the save holds no whole file, less
# than 64 MiB above what the import alone takes, whatever the length. Checks: the saved medium holds
# ffmpeg's samples, and the import and save peak within the goal of the import alone.
source "$(dirname "${BASH_SOURCE[0]}")/import.sh"

save_import_peak_kib() { "$PEERS_RUN" "$1" | awk '{print $3}'; }

row_save_import() {
  local in out="$WORK/save_import"
  in=$(import_input mp3 10 48000)
  rm -rf "$out" && mkdir -p "$out"
  local import="{cli} run --cmd 'file.import_audio={\"path\":\"$in\"}'"
  # Every timed save is a first save, into a folder of its own (the shell's process id).
  PEERS_BEFORE_EACH="rm -rf '$out/runs'" measure_cli "import+save 10-min mp3 (vs ffmpeg)" \
    "$import --save $out/runs/\$\$/S" "ffmpeg -v error -y -i $in -c:a pcm_f32le $out/peer.wav"
  rm -rf "$out/runs"
  local alone both saved
  alone=$(save_import_peak_kib "${import//\{cli\}/$CLI}")
  both=$(save_import_peak_kib "${import//\{cli\}/$CLI} --save $out/check/S")
  saved=$(ls "$out"/check/Audio\ Files/*.wav | head -1)
  check "the saved medium holds ffmpeg's samples" cmp -s \
    <(sox "$saved" -t f32 - 2>/dev/null) <(sox "$out/peer.wav" -t f32 - 2>/dev/null)
  echo "  import alone peaks at $((alone / 1024)) MiB, import and save at $((both / 1024)) MiB"
  check "the save holds < 64 MiB above the import's own" test $((both - alone)) -lt $((64 * 1024))
}
