# Clip commands over long playlists: quantizing, looping, snapping, trimming to the file, muting,
# conforming, stretching, removing warp, grouping, locking, rating, colouring and clip gain on one track of
# back-to-back clips, every clip selected. No other tool does this; the peer column is the time `run` takes
# to open the same session and answer `engine.history`, so the ratio says how much the command adds to
# opening it (a ratio that stays put as the clips double means the command is linear). With BEFORE, each
# command is also timed against that build and, on the smallest session, must save the same session.
# CLIP_COMMANDS_CLIPS sets the clip counts (default 16000 32000).
source "$(dirname "${BASH_SOURCE[0]}")/edits.sh"

row_clip_commands() {
  local n session check cmd
  [ -f "$WORK/ed_tone.wav" ] || sox -n -r 48000 -c 2 -b 24 "$WORK/ed_tone.wav" synth 10 sine 440 vol 0.5
  local commands=(
    'clip.quantize_to_grid'
    'clip.loop={"count":2}'
    'edit.snap_previous'
    'edit.snap_next'
    'edit.trim_to_file_boundaries'
    'edit.mute_clips'
    'clip.conform_to_tempo={"source_bpm":100}'
    'clip.elastic_properties={"ratio":1.5}'
    'clip.remove_warp'
    'clip.group'
    'clip.edit_lock'
    'clip.time_lock'
    'clip.rating={"rating":3}'
    'clip.color={"color":[10,200,30]}'
    'clip.gain={"db":-3}'
  )
  local sizes=(${CLIP_COMMANDS_CLIPS:-16000 32000})
  for n in "${sizes[@]}"; do
    session="$WORK/cc_$n.brakel"
    edits_session "$n" "$session" "$WORK/ed_tone.wav" 1500
    check=$([ "$n" = "${sizes[0]}" ] && echo 1 || echo 0)
    for cmd in "${commands[@]}"; do
      CHECK=$check edits_measure "${cmd%%=*} $n clips" "$session" "$cmd"
    done
  done
}
