# Importing stereo 24-bit two-minute WAVs at the session's rate takes each file into the session's own
# keeping (a clone where the file system makes one, else a copy the kernel makes), so that the take no
# longer depends on the file the user may delete or write over. Against `cp` of the same files onto the
# same file system; the goal is at most twice cp's wall time and below 512 MiB. The copies go to
# $WORK/import_copy on both sides (our scratch folder there through TMPDIR), emptied before every run; a
# take kept by the import and saved must hold the file's samples. IMPORT_COPY_TRACKS sets the count (default 64).
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

row_import_copy() {
  local n=${IMPORT_COPY_TRACKS:-64} dir paths f
  dir=$(bounce_inputs "$n")
  local to="$WORK/import_copy"
  paths=""
  for f in "$dir"/t*.wav; do paths+="${paths:+,}\\\"$f\\\""; done
  PEERS_BEFORE_EACH="rm -rf '$to' && mkdir -p '$to/ours' '$to/cp'" \
    measure_cli "import $n x 2 min WAV vs cp" \
    "TMPDIR='$to/ours' {cli} run --cmd \"file.import_audio={\\\"paths\\\":[$paths]}\"" \
    "cp $(echo "$dir"/t*.wav) '$to/cp/'"
  rm -rf "$to" && mkdir -p "$to/ours"
  TMPDIR="$to/ours" "$CLI" run --cmd "file.import_audio={\"path\":\"$dir/t1.wav\"}" \
    --save "$to/saved/s.brakel" >/dev/null
  check "the take an import kept, saved, holds the file's samples" same_samples "$dir/t1.wav" "$to/saved/Audio Files/t1.wav"
  rm -rf "$to"
}
