# Importing compressed audio (MP3, Ogg Vorbis, FLAC; stereo at the session's 48 kHz, so nothing is
# resampled) of one and ten minutes, against ffmpeg decoding the same file to raw samples. A ten-minute
# MP3 at 44.1 kHz shows the resampling on top. Both sides must count the same frames.
import_input() {
  local ext=$1 minutes=$2 rate=$3 out="$WORK/import_${1}_${2}m_${3}.${1}"
  if [ ! -f "$out" ]; then
    local src="$WORK/import_src_${2}m_${3}.wav"
    [ -f "$src" ] || sox -R -n -r "$rate" -c 2 -b 16 "$src" synth $((minutes * 60)) pinknoise sine 440 gain -10
    case $ext in
      mp3) ffmpeg -v error -y -i "$src" -c:a libmp3lame -b:a 192k "$out" ;;
      ogg) ffmpeg -v error -y -i "$src" -c:a libvorbis -q:a 5 "$out" ;;
      flac) flac -s -f -o "$out" "$src" ;;
    esac
  fi
  echo "$out"
}

import_line() {
  local ext=$1 minutes=$2 rate=$3 in
  in=$(import_input "$ext" "$minutes" "$rate")
  measure_cli "import $minutes-min $ext @$rate (vs ffmpeg)" \
    "{cli} run --cmd 'file.import_audio={\"path\":\"$in\"}'" "ffmpeg -v error -y -i $in -f f32le /dev/null"
  # Vorbis states its exact length in its last page, which libvorbis (sox) keeps and ffmpeg does not.
  local theirs
  if [ "$ext" = ogg ]; then
    theirs=$(soxi -s "$in")
  else
    theirs=$(ffmpeg -v error -i "$in" -f f32le - | wc -c | awk '{print $1 / 8}')
  fi
  check "$ext ($minutes min): our frame count is the peer's" test \
    "$("$CLI" info "$in" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["frames"])')" = "$theirs"
}

row_import() {
  local ext minutes
  for ext in mp3 ogg flac; do
    for minutes in 1 10; do import_line "$ext" "$minutes" 48000; done
  done
  import_line mp3 10 44100
}
