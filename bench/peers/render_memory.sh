# Peak memory of the commands that render new audio into the session, over four stereo 24-bit tracks of
# RENDER_MEMORY_MINUTES (default 10) saved as a session, against the bounce of the same session: clip gain
# and clip effects renders of the four clips, a consolidation and a commit of the four tracks, the bounce
# of one track, a stretch of the four clips keeping their pitch, the offline processing of the four clips
# (normalised, reversed, through a compressor looking ahead); and, with a compressor looking ahead on every track (a latency the render compensates
# for), the bounce and the commit of the four. Each writes its audio into the session's keeping as it renders, a stretch at a time, so its
# peak stays within 64 MiB of the bounce's however long the tracks. Each command must answer with all it
# rendered; a command that fails, or answers with less, prints no figure and fails the row.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"

# "clips tracks first end" of SESSION: its clip ids and track ids (comma-separated), the first track's
# id, and the end of its material.
render_memory_ids() {
  "$PY" - "$1" <<'PYEOF'
import json, sys
s = json.load(open(sys.argv[1]))
tracks = [t for t in s["tracks"] if t["playlists"][t["active_playlist"]]["clips"]]
clips = [c for t in tracks for c in t["playlists"][t["active_playlist"]]["clips"]]
end = max(c["start"] + c["length"] for c in clips)
print(",".join(str(c["id"]) for c in clips), ",".join(str(t["id"]) for t in tracks), tracks[0]["id"], end)
PYEOF
}

row_render_memory() {
  local minutes=${RENDER_MEMORY_MINUTES:-10} dir clips tracks first end w c bounce rss name cmds answer
  dir=$(bounce_inputs 4 "$minutes")
  read -r clips tracks first end < <(render_memory_ids "$dir/S.brakel")
  rm -f "$dir/ours.wav"
  read -r w c bounce < <(peers_time_once "$CLI run --in $dir/S.brakel --bounce $dir/ours.wav")
  [ -s "$dir/ours.wav" ] || { echo "bounce: no output"; return 1; }
  awk -v m="$minutes" -v b="$bounce" 'BEGIN {
    printf "@figures render memory: bounce of 4 x %d min stereo 24-bit, peak %.1f MiB\n", m, b / 1024 }'
  # A compressor looking 5 ms ahead on every track: the mix is late by its latency, which the render
  # compensates for.
  local lookahead="" t
  for t in ${tracks//,/ }; do
    lookahead+=" --cmd 'mix.insert={\"track\":$t,\"slot\":0,\"plugin\":\"compressor\",\"params\":{\"lookahead\":5}}'"
  done
  # name, the commands, and what the last one answers when it rendered every clip or track.
  while IFS='|' read -r name cmds answer; do
    cmds=${cmds//@LOOKAHEAD@/$lookahead}
    cmds=${cmds//@BOUNCED@/$dir/lookahead.wav}
    cmds=${cmds//@CLIPS@/$clips}
    cmds=${cmds//@TRACKS@/$tracks}
    cmds=${cmds//@FIRST@/$first}
    cmds=${cmds//@END@/$end}
    rm -f "$dir/render.out"
    local failures
    failures=$(wc -l <"$PEERS_FAILED")
    read -r w c rss < <(peers_time_once "$CLI run --in $dir/S.brakel $cmds >$dir/render.out")
    if [ "$(wc -l <"$PEERS_FAILED")" -gt "$failures" ]; then
      printf '%-22s no figure: the command failed\n' "$name"
      continue
    fi
    if ! tr -d ' \n' <"$dir/render.out" | grep -q "$answer"; then
      printf '%-22s no figure: it did not answer %s\n' "$name" "$answer"
      peers_fail "$name: no answer $answer"
      continue
    fi
    awk -v name="$name" -v m="$minutes" -v r="$rss" -v b="$bounce" -v c="$c" 'BEGIN {
      printf "@figures render memory: %-20s 4 x %d min: peak %.1f MiB, %+.1f MiB beside the bounce (goal <= 64), cpu %.1f s\n",
        name, m, r / 1024, (r - b) / 1024, c }'
    check "$name peaks within 64 MiB of the bounce" awk -v r="$rss" -v b="$bounce" 'BEGIN { exit !(r - b <= 64 * 1024) }'
  done <<'EOF'
clip.gain_render|--cmd 'clip.gain={"clips":[@CLIPS@],"db":-3}' --cmd 'clip.gain_render={"clips":[@CLIPS@]}'|"rendered":4
clip.effects_render|--cmd 'clip.effects_set={"clips":[@CLIPS@],"params":{"gain":-3}}' --cmd 'clip.effects_render={"clips":[@CLIPS@]}'|"rendered":4
edit.consolidate|--cmd 'edit.consolidate={"tracks":[@TRACKS@],"start":0,"end":@END@}'|"consolidated":4
track.commit|--cmd 'track.commit={"tracks":[@TRACKS@]}'|"tracks":\[[0-9]*,[0-9]*,[0-9]*,[0-9]*\]
track.bounce of one|--cmd 'track.bounce={"tracks":[@FIRST@]}'|"tracks":\[[0-9]*\]
clip.elastic_properties|--cmd 'track.elastic={"tracks":[@TRACKS@],"algorithm":"polyphonic"}' --cmd 'clip.elastic_properties={"clips":[@CLIPS@],"ratio":1.5}'|"rendered":4
bounce, lookahead|@LOOKAHEAD@ --bounce @BOUNCED@|"seconds":
track.commit, lookahead|@LOOKAHEAD@ --cmd 'track.commit={"tracks":[@TRACKS@]}'|"tracks":\[[0-9]*,[0-9]*,[0-9]*,[0-9]*\]
process normalize|--cmd 'duzuzevavu.process={"process":"normalize","clips":[@CLIPS@]}'|"processed":4
process reverse|--cmd 'duzuzevavu.process={"process":"reverse","clips":[@CLIPS@]}'|"processed":4
process compressor|--cmd 'duzuzevavu.process={"process":"compressor","params":{"lookahead":5},"clips":[@CLIPS@]}'|"processed":4
EOF
}
