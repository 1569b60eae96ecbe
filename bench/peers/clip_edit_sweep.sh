# Every command of the `clip.` and `edit.` families over long playlists: one track of back-to-back clips cut
# from one file (so they share its name), every clip selected, the edit selection over them all, at 8,000,
# 16,000 and 32,000 clips. No other tool does this; the peer is `run` opening the same session (and running
# the command's preparation, when it has one: a copy before a paste, a loop before an unloop) and answering
# `engine.history`. What a command adds to that is its own CPU: the best of CLIP_SWEEP_RUNS runs (default
# 5, each side and each size taking turns) of the command less the best of as many of the open, since a run
# only ever loses time to the rest of the machine, never gains it. How far the runs scatter (each side's median less
# its best, at least 5 ms) is printed beside each figure as its uncertainty, so a busy machine widens it
# rather than making up a growth. The row fails on a command whose own CPU grows faster than 2.5x (2.2x
# for the renders of new audio per clip, CLIP_SWEEP_RENDERS) per doubling of the clips beyond what that
# uncertainty allows (the least the larger figure can be against the most the smaller can), and says, for the largest session, how its own CPU compares with the open's. Each
# command prints its own line; a command whose runs fail prints no figures, and the row fails.
#
# CLIP_SWEEP_FILES=each gives every clip a file of its own, a distinct file on the disk holding the part
# of the one tone the clip plays (as renders of every clip leave them), for commands that look a clip's
# file up and read it: each is opened, read and saved as a file of its own, as a user's would be.
#
# Every command of the two families runs on such a session, some after a preparation that gives them
# something to work on; a refusal is timed too (an unloop of clips that are not looped): the command must
# fail, with the message BEFORE gives.
#
# Runs are timed as users run them: nothing is warmed first. CLIP_SWEEP_WARM_MIB=N has every timed run
# start with N MiB of the machine's memory just used and given back (bench/peers_run.c), for a figure
# without the cost of fresh memory on a virtual machine whose host takes back what its guest leaves free;
# the header then says so, and the figures are the warmed ones.
#
# CLIP_SWEEP_CLIPS sets the clip counts (default 8000 16000 32000), CLIP_SWEEP_ONLY a regular expression of
# the names to run. With BEFORE, every command also runs on a session of CLIP_SWEEP_CHECK clips (default
# 2000) in both builds, which must print the same results and save the same session and audio files; and
# each command is timed with BEFORE at the sizes of CLIP_SWEEP_BEFORE (default: the smallest of the clip
# counts), each run cut off after CLIP_SWEEP_BEFORE_LIMIT seconds (default 120: "> 120" is printed, and the
# larger sizes are left out).

# The table: name, preparation (--cmd specs separated by spaces, or -), the command, and "refuses" for a
# command that must fail. @TRACK@, @CLIP@ (the first clip), @SOURCE@ (the file), @MID@ (a position in the
# middle of the clips) and @END@ (the end of the last clip) are filled in per session.
clip_sweep_table() {
  cat <<'EOF'
clip.bring_to_front	-	clip.bring_to_front
clip.capture	-	clip.capture={"name":"captured"}
clip.clear	-	clip.clear
clip.clear sources	-	clip.clear={"sources":[@SOURCE@],"with_clips":true}
clip.color	-	clip.color={"color":[10,200,30]}
clip.conform_to_tempo	-	clip.conform_to_tempo={"source_bpm":100}
clip.edit_lock	-	clip.edit_lock
clip.effects_bypass	-	clip.effects_bypass
clip.effects_render	clip.effects_set={"params":{"gain":-3}}	clip.effects_render
clip.effects_set	-	clip.effects_set={"params":{"gain":-3}}
clip.elastic_properties	-	clip.elastic_properties={"ratio":1.5}
clip.gain	-	clip.gain={"db":-3}
clip.gain_bypass	clip.gain={"db":-3}	clip.gain_bypass
clip.gain_nudge_down	-	clip.gain_nudge_down
clip.gain_nudge_up	-	clip.gain_nudge_up
clip.gain_render	clip.gain={"db":-3}	clip.gain_render
clip.group	-	clip.group
clip.identify_sync_point	-	clip.identify_sync_point={"at":@MID@}
clip.inspect	-	clip.inspect={"clip":@CLIP@}
clip.loop	-	clip.loop={"count":2}
clip.place_source	-	clip.place_source={"source":@SOURCE@,"track":@TRACK@,"at":@MID@}
clip.quantize_to_grid	-	clip.quantize_to_grid
clip.rating	-	clip.rating={"rating":3}
clip.regroup	clip.group clip.ungroup	clip.regroup
clip.remove_pitch_shift	clip.elastic_properties={"ratio":1.5}	clip.remove_pitch_shift
clip.remove_warp	-	clip.remove_warp
clip.rename	-	clip.rename={"name":"renamed"}
clip.send_to_back	-	clip.send_to_back
clip.time_lock	-	clip.time_lock
clip.ungroup	clip.group	clip.ungroup
clip.ungroup_all	clip.group	clip.ungroup_all
clip.unloop refused	-	clip.unloop	refuses
clip.unloop remove	clip.loop={"count":2}	clip.unloop
clip.unloop flatten	clip.loop={"count":2}	clip.unloop={"mode":"flatten"}
edit.automation_coalesce_clip_gain_to_volume	clip.gain={"db":-3}	edit.automation_coalesce_clip_gain_to_volume
edit.automation_coalesce_volume_to_clip_gain	-	edit.automation_coalesce_volume_to_clip_gain
edit.automation_glide_pan	-	edit.automation_glide_pan
edit.automation_glide_to_all	-	edit.automation_glide_to_all
edit.automation_trim_to_all	-	edit.automation_trim_to_all
edit.clear	-	edit.clear
edit.clear_all_automation	-	edit.clear_all_automation
edit.clear_clip_effects	clip.effects_set={"params":{"gain":-3}}	edit.clear_clip_effects
edit.clear_clip_gain	clip.gain={"db":-3}	edit.clear_clip_gain
edit.clear_pan_automation	-	edit.clear_pan_automation
edit.clear_plugin_automation	-	edit.clear_plugin_automation
edit.consolidate	-	edit.consolidate
edit.copy	-	edit.copy
edit.copy_all_automation	-	edit.copy_all_automation
edit.copy_audio_as_midi	-	edit.copy_audio_as_midi
edit.copy_clip_effects	clip.effects_set={"params":{"gain":-3}}	edit.copy_clip_effects
edit.copy_clip_gain	clip.gain={"db":-3}	edit.copy_clip_gain
edit.copy_pan_automation	-	edit.copy_pan_automation
edit.copy_plugin_automation	-	edit.copy_plugin_automation
edit.copy_to_duplicate_playlist	-	edit.copy_to_duplicate_playlist
edit.copy_to_new_playlist	-	edit.copy_to_new_playlist
edit.copy_to_target_playlist	edit.copy_to_new_playlist track.designate_target_playlist={"index":0}	edit.copy_to_target_playlist
edit.cut	-	edit.cut
edit.cut_all_automation	-	edit.cut_all_automation
edit.cut_clip_effects	clip.effects_set={"params":{"gain":-3}}	edit.cut_clip_effects
edit.cut_clip_gain	clip.gain={"db":-3}	edit.cut_clip_gain
edit.cut_pan_automation	-	edit.cut_pan_automation
edit.cut_plugin_automation	-	edit.cut_plugin_automation
edit.double_selection	-	edit.double_selection
edit.duplicate	-	edit.duplicate
edit.duplicate_extend	-	edit.duplicate_extend
edit.extend_down_to_members	-	edit.extend_down_to_members
edit.extend_selection_down	-	edit.extend_selection_down
edit.extend_selection_up	-	edit.extend_selection_up
edit.extend_up_to_members	-	edit.extend_up_to_members
edit.fade_to_end	-	edit.fade_to_end
edit.fade_to_start	-	edit.fade_to_start
edit.fades_create	-	edit.fades_create
edit.fades_delete	edit.fades_create	edit.fades_delete
edit.halve_selection	-	edit.halve_selection
edit.heal	edit.separate={"at":@MID@}	edit.heal
edit.insert_silence	-	edit.insert_silence={"start":@MID@,"end":@MIDPLUS@}
edit.marker_lane_extend_down	-	edit.marker_lane_extend_down
edit.marker_lane_extend_up	-	edit.marker_lane_extend_up
edit.marker_lane_move_down	-	edit.marker_lane_move_down
edit.marker_lane_move_up	edit.marker_lane_move_down	edit.marker_lane_move_up
edit.mode	-	edit.mode={"mode":"shuffle"}
edit.move_clips	-	edit.move_clips={"by":-700}
edit.move_selection_left	-	edit.move_selection_left
edit.move_selection_right	-	edit.move_selection_right
edit.move_to_duplicate_playlist	-	edit.move_to_duplicate_playlist
edit.move_to_new_playlist	-	edit.move_to_new_playlist
edit.move_to_target_playlist	edit.copy_to_new_playlist track.designate_target_playlist={"index":0}	edit.move_to_target_playlist
edit.mute_clips	-	edit.mute_clips
edit.nudge	-	edit.nudge={"direction":1,"count":3}
edit.paste	edit.copy	edit.paste={"at":@END@}
edit.paste_clip_effects	clip.effects_set={"params":{"gain":-3}} edit.copy_clip_effects	edit.paste_clip_effects
edit.paste_clip_gain	clip.gain={"db":-3} edit.copy_clip_gain	edit.paste_clip_gain={"at":@MID@}
edit.paste_merge_markers	markers.add={"name":"m","at":1000} edit.copy	edit.paste_merge_markers={"at":@MID@}
edit.paste_merge_midi	edit.copy	edit.paste_merge_midi={"at":@END@}
edit.paste_repeat_to_fill	edit.copy={"start":0,"end":1500}	edit.paste_repeat_to_fill
edit.paste_to_current_automation	edit.copy_all_automation	edit.paste_to_current_automation={"at":@MID@}
edit.play_timeline	-	edit.play_timeline
edit.redo	clip.rating={"rating":3} edit.undo	edit.redo
edit.remove_selection_bottom	-	edit.remove_selection_bottom
edit.remove_selection_top	-	edit.remove_selection_top
edit.repeat	edit.copy	edit.repeat={"count":2}
edit.restore_last_selection	edit.select_none	edit.restore_last_selection
edit.select	-	edit.select={"tracks":[@TRACK@],"start":@MID@,"end":@END@}
edit.select_all	-	edit.select_all
edit.select_none	-	edit.select_none
edit.selection_to_timeline	-	edit.selection_to_timeline
edit.separate	-	edit.separate={"at":@MID@}
edit.separate_at_transients	-	edit.separate_at_transients
edit.separate_on_grid	-	edit.separate_on_grid
edit.shift	-	edit.shift={"by":{"seconds":0.01}}
edit.snap_next	-	edit.snap_next
edit.snap_previous	-	edit.snap_previous
edit.space_clips	-	edit.space_clips={"gap":-100}
edit.strip_silence	-	edit.strip_silence={"min_length_ms":1,"pad_before_ms":0,"pad_after_ms":0}
edit.tce_to_timeline	-	edit.tce_to_timeline={"clip":@CLIP@,"start":0,"end":3000}
edit.timeline_to_selection	-	edit.timeline_to_selection
edit.tool	-	edit.tool={"tool":"grabber"}
edit.trim_end_to_insertion	-	edit.trim_end_to_insertion={"at":@MID@}
edit.trim_start_to_insertion	-	edit.trim_start_to_insertion={"at":@MID@}
edit.trim_to_file_boundaries	-	edit.trim_to_file_boundaries
edit.trim_to_fill_selection	edit.space_clips={"gap":200}	edit.trim_to_fill_selection
edit.trim_to_selection	-	edit.trim_to_selection={"start":@MIDMINUS@,"end":@MIDPLUS@}
edit.undo	clip.rating={"rating":3}	edit.undo
EOF
}

# clip_sweep_session N OUT: N clips of 1500..1506 samples of a ten-second tone, back to back on one track,
# all named after the file, all selected, the edit selection over them all and the grid at 6000 samples.
# With CLIP_SWEEP_FILES=each, each clip plays a source of its own (named after the clip) of that file.
clip_sweep_session() {
  local n=$1 out=$2 base="$WORK/cs_base.brakel"
  [ -f "$WORK/ed_tone.wav" ] || sox -n -r 48000 -c 2 -b 24 "$WORK/ed_tone.wav" synth 10 sine 440 vol 0.5
  [ -f "$base" ] || "$CLI" run --cmd "file.import_audio={\"path\":\"$WORK/ed_tone.wav\"}" --save "$base" >/dev/null
  [ -f "$out" ] && return 0
  "$PY" - "$base" "$n" "$out" "${CLIP_SWEEP_FILES:-one}" <<'PYEOF'
import copy, json, sys
session = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
each = sys.argv[4] == "each"
track = next(t for t in session["tracks"] if t["playlists"][t["active_playlist"]]["clips"])
playlist = track["playlists"][track["active_playlist"]]
template = playlist["clips"][0]
next_id = session["next_id"]
clips, at = [], 0
for i in range(n):
    c = copy.deepcopy(template)
    c["id"], c["start"] = next_id, at
    c["length"] = 1500 + i % 7
    c["content"]["Audio"]["offset"] = (i * 331) % 400000
    next_id += 1
    at += c["length"]
    clips.append(c)
if each:
    # Each clip's own file: the frames it plays of the tone, as a 24-bit WAV file of that stretch, shared
    # by the sessions of every size (clip i is the same clip in each).
    import os, struct
    folder = os.path.dirname(os.path.abspath(sys.argv[3]))
    base = session["sources"][0]
    tone = open(os.path.join(os.path.dirname(os.path.abspath(sys.argv[1])), base["path"]), "rb").read()
    at, fmt, data = 12, None, None
    while at + 8 <= len(tone):
        tag, size = tone[at:at + 4], struct.unpack("<I", tone[at + 4:at + 8])[0]
        if tag == b"fmt ":
            fmt = tone[at + 8:at + 8 + size]
        elif tag == b"data":
            data = tone[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    channels, rate, bits = struct.unpack("<H", fmt[2:4])[0], struct.unpack("<I", fmt[4:8])[0], struct.unpack("<H", fmt[14:16])[0]
    frame = channels * bits // 8
    os.makedirs(os.path.join(folder, "cs_files"), exist_ok=True)
    sources = []
    for i, c in enumerate(clips):
        path = f"cs_files/take{i}.wav"
        first, frames = c["content"]["Audio"]["offset"], c["length"]
        target = os.path.join(folder, path)
        if not os.path.exists(target):
            pcm = data[first * frame:(first + frames) * frame]
            header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " + struct.pack(
                "<IHHIIHH", 16, 1, channels, rate, rate * frame, frame, bits) + b"data" + struct.pack("<I", len(pcm))
            with open(target + ".tmp", "wb") as f:
                f.write(header + pcm)
            os.replace(target + ".tmp", target)
        source = dict(base, id=next_id, name=f"take{i}", path=path, frames=frames)
        source.pop("fingerprint", None)
        next_id += 1
        c["name"] = source["name"]
        c["content"]["Audio"]["source"] = source["id"]
        c["content"]["Audio"]["offset"] = 0
        sources.append(source)
    session["sources"] = sources
playlist["clips"] = clips
session["next_id"] = next_id
edit = session["edit"]
edit["selected_clips"] = [c["id"] for c in clips]
edit["selected_tracks"] = [track["id"]]
edit["selection"] = {"start": 0, "end": at}
edit["grid"] = {"Samples": 6000}
json.dump(session, open(sys.argv[3], "w"))
PYEOF
}

# The values the placeholders stand for on SESSION: "track clip source mid end midminus midplus".
clip_sweep_vars() {
  "$PY" - "$1" <<'PYEOF'
import json, sys
s = json.load(open(sys.argv[1]))
t = next(t for t in s["tracks"] if t["playlists"][t["active_playlist"]]["clips"])
clips = t["playlists"][t["active_playlist"]]["clips"]
end = clips[-1]["start"] + clips[-1]["length"]
mid = clips[len(clips) // 2]["start"] + 700
print(t["id"], clips[0]["id"], s["sources"][0]["id"], mid, end, mid - 3000, mid + 3000)
PYEOF
}

# The --cmd arguments of a table entry's preparation and command, the placeholders filled in from VARS.
clip_sweep_args() {
  local vars=$1 prep=$2 cmd=$3 spec out="" track clip source mid end midminus midplus
  read -r track clip source mid end midminus midplus <<<"$vars"
  [ "$prep" = - ] && prep=""
  for spec in $prep $cmd; do
    spec=${spec//@TRACK@/$track}
    spec=${spec//@CLIP@/$clip}
    spec=${spec//@SOURCE@/$source}
    spec=${spec//@MIDMINUS@/$midminus}
    spec=${spec//@MIDPLUS@/$midplus}
    spec=${spec//@MID@/$mid}
    spec=${spec//@END@/$end}
    out+=" --cmd '$spec'"
  done
  echo "$out"
}

# "own open spread" for each size in turn: the CPU seconds of the command beyond the open and preparation
# (the best run of each less the best of the open), of the open and preparation alone (its best run), and
# how far the runs scatter (each side's median less its best, summed, at least 5 ms), from CLIP_SWEEP_RUNS
# runs of each taking turns. The commands are SWEEP_CMDS, the opens SWEEP_OPENS, one of each per size; each
# round times every size, so that a slow or a quick spell of the machine falls on all the sizes alike
# rather than on one of them, which would make up a growth or hide one. A failing command is the row's
# failure unless REFUSES is set, when it must fail.
clip_sweep_cpu() {
  local i k w c m
  local -a own=() open=()
  local -x PEERS_WARM_MIB=${CLIP_SWEEP_WARM_MIB:-0}
  for ((i = 0; i < ${CLIP_SWEEP_RUNS:-5}; i++)); do
    for k in "${!SWEEP_CMDS[@]}"; do
      read -r w c m < <(peers_time_once "${SWEEP_OPENS[$k]}")
      open[k]+=" $c"
      if [ -n "${REFUSES:-}" ]; then
        read -r w c m < <(peers_time_once "! ${SWEEP_CMDS[$k]} >/dev/null 2>&1")
      else
        read -r w c m < <(peers_time_once "${SWEEP_CMDS[$k]}")
      fi
      own[k]+=" $c"
    done
  done
  for k in "${!SWEEP_CMDS[@]}"; do
    # shellcheck disable=SC2086 # words of numbers
    awk -v c="$(printf '%s\n' ${own[k]} | sort -g | head -1)" -v b="$(printf '%s\n' ${open[k]} | sort -g | head -1)" \
      -v cm="$(printf '%s\n' ${own[k]} | peers_median)" -v bm="$(printf '%s\n' ${open[k]} | peers_median)" \
      'BEGIN { u = (cm - c) + (bm - b); printf "%.4f %.4f %.4f\n", c - b, b, (u > 0.005 ? u : 0.005) }'
  done
}

# BEFORE's CPU for one run of a command, or "> LIMIT" when it ran past the limit.
clip_sweep_before_cpu() {
  local cmd=$1 limit=${CLIP_SWEEP_BEFORE_LIMIT:-120} w c m
  local -x PEERS_WARM_MIB=${CLIP_SWEEP_WARM_MIB:-0}
  printf '%s\n' "$cmd" >"$WORK/cs_before.sh"
  read -r w c m < <("$PEERS_RUN" "timeout $limit sh '$WORK/cs_before.sh' >/dev/null 2>&1; true")
  if awk -v w="$w" -v l="$limit" 'BEGIN { exit !(w >= l - 0.5) }'; then echo "> $limit"; else echo "$c"; fi
}

# Two saved session files hold the same session. A save now keeps a fingerprint of each medium it writes,
# which a build from before fingerprints does not: that field alone is left out of the comparison.
clip_sweep_same_session() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
def load(path):
    with open(path) as f:
        s = json.load(f)
    for src in s.get("sources", []):
        src.pop("fingerprint", None)
    return s
sys.exit(0 if load(sys.argv[1]) == load(sys.argv[2]) else 1)
PY
}

# Runs a table entry on the check session (SESSION when given) in both builds: same output (or the same
# refusal), same saved session, same audio files.
clip_sweep_same_as_before() {
  local args=$1 refuses=$2 check=${3:-$WORK/cs_check.brakel} a="$WORK/cs_ours" b="$WORK/cs_before"
  rm -rf "$a" "$b" "$a.out" "$b.out"
  mkdir -p "$a" "$b"
  if [ -n "$refuses" ]; then
    ! eval "'$CLI' run --in '$check'$args" >"$a.out" 2>&1 || return 1
    ! eval "'$BEFORE' run --in '$check'$args" >"$b.out" 2>&1 || return 1
  else
    eval "'$CLI' run --in '$check'$args --save '$a/s.brakel'" >"$a.out" 2>&1 || return 1
    eval "'$BEFORE' run --in '$check'$args --save '$b/s.brakel'" >"$b.out" 2>&1 || return 1
    # The save's answer names its own folder.
    sed -i "s|$a|FOLDER|g" "$a.out"
    sed -i "s|$b|FOLDER|g" "$b.out"
    diff -r --exclude='*.brakel' "$a" "$b" >/dev/null || return 1
    clip_sweep_same_session "$a/s.brakel" "$b/s.brakel" || return 1
  fi
  cmp -s "$a.out" "$b.out"
}

row_clip_edit_sweep() {
  local sizes=(${CLIP_SWEEP_CLIPS:-8000 16000 32000}) before_sizes n name prep cmd refuses args k
  local shape=cs_${CLIP_SWEEP_FILES:-one}
  before_sizes=" ${CLIP_SWEEP_BEFORE:-${sizes[0]}} "
  declare -A vars
  for n in "${sizes[@]}"; do
    clip_sweep_session "$n" "$WORK/${shape}_$n.brakel"
    vars[$n]=$(clip_sweep_vars "$WORK/${shape}_$n.brakel")
  done
  if [ -n "${BEFORE:-}" ]; then
    clip_sweep_session "${CLIP_SWEEP_CHECK:-2000}" "$WORK/cs_check.brakel"
    vars[check]=$(clip_sweep_vars "$WORK/cs_check.brakel")
  fi
  echo "  own CPU s (best run of the command minus best of the open and preparation) +- how far the runs"
  echo "  scatter, at ${sizes[*]} clips (${CLIP_SWEEP_FILES:-one} file$([ "${CLIP_SWEEP_FILES:-one}" = one ] || echo " per clip")); x = growth per doubling (below 10 ms counts as"
  echo "  10 ms); open = the CPU of the open and preparation at the largest size; own/open = their ratio there"
  if [ "${CLIP_SWEEP_WARM_MIB:-0}" = 0 ]; then
    echo "  (unwarmed: every run as a user's)"
  else
    echo "  (warmed: each run after ${CLIP_SWEEP_WARM_MIB} MiB of memory used and given back)"
  fi
  while IFS=$'\t' read -r name prep cmd refuses; do
    [[ -z "${CLIP_SWEEP_ONLY:-}" || "$name" =~ $CLIP_SWEEP_ONLY ]] || continue
    local own=() opens=() spreads=() line befores="" failures
    failures=$(wc -l <"$PEERS_FAILED")
    SWEEP_CMDS=()
    SWEEP_OPENS=()
    for n in "${sizes[@]}"; do
      local session="$WORK/${shape}_$n.brakel"
      args=$(clip_sweep_args "${vars[$n]}" "$prep" "$cmd")
      SWEEP_OPENS+=("'$CLI' run --in '$session'$(clip_sweep_args "${vars[$n]}" "$prep" "engine.history")")
      if [ -n "$refuses" ]; then
        SWEEP_CMDS+=("'$CLI' run --in '$session'$args")
      else
        SWEEP_CMDS+=("'$CLI' run --in '$session'$args --cmd engine.history")
      fi
    done
    local o b u k=0
    while read -r o b u; do
      own+=("$o")
      opens+=("$b")
      spreads+=("$u")
    done < <(REFUSES=$refuses clip_sweep_cpu)
    for n in "${sizes[@]}"; do
      local session="$WORK/${shape}_$n.brakel"
      b=${opens[k]}
      k=$((k + 1))
      args=$(clip_sweep_args "${vars[$n]}" "$prep" "$cmd")
      # BEFORE at the sizes asked for, up to the first that runs past the limit.
      if [[ -n "${BEFORE:-}" && "$before_sizes" == *" $n "* && "$befores" != *">"* ]]; then
        local bc
        bc=$(clip_sweep_before_cpu "'$BEFORE' run --in '$session'$args --cmd engine.history")
        case "$bc" in
          ">"*) befores+=" $n: $bc s" ;;
          *) befores+=" $n: $(awk -v c="$bc" -v b="$b" 'BEGIN { printf "%.4f", c - b }') s" ;;
        esac
      fi
    done
    line=$(awk -v name="$name" -v own="${own[*]}" -v opens="${opens[*]}" -v spreads="${spreads[*]}" 'BEGIN {
      n = split(own, o, " "); split(opens, b, " "); split(spreads, u, " ")
      out = sprintf("%-44s", name)
      for (i = 1; i <= n; i++) {
        out = out sprintf(" %8.4f+-%.3f", o[i], u[i])
        if (i > 1) out = out sprintf(" (x%.2f)", (o[i] > 0.01 ? o[i] : 0.01) / (o[i - 1] > 0.01 ? o[i - 1] : 0.01))
      }
      printf "%s  open %.3f own/open %.2f\n", out, b[n], o[n] / b[n] }')
    # Figures are withheld per command: one whose runs failed prints none (and fails the row).
    if [ "$(wc -l <"$PEERS_FAILED")" -gt "$failures" ]; then
      printf '%-44s no figures: a run failed\n' "$name"
    else
      echo "$line"
      [ -z "$befores" ] || echo "  before (own CPU s):$befores"
    fi
    # The growth check: at each doubling, the least the own CPU can be (its figure less its scatter) is
    # within 2.5x of the most it can have been at the size before (at least 10 ms); 2.2x for the commands
    # that render new audio for the clips (CLIP_SWEEP_RENDERS), which write it to the disk as they go.
    local most=2.5 renders=${CLIP_SWEEP_RENDERS:-'^(clip\.gain_render|clip\.effects_render|clip\.elastic_properties|clip\.remove_pitch_shift|edit\.consolidate)$'}
    [[ "$name" =~ $renders ]] && most=2.2
    check "$name grows at most ${most}x per doubling" awk -v own="${own[*]}" -v spreads="${spreads[*]}" -v limit="$most" 'BEGIN {
      n = split(own, o, " "); split(spreads, u, " ")
      for (i = 2; i <= n; i++) {
        most = o[i - 1] + u[i - 1]
        if (most < 0.01) most = 0.01
        if (o[i] - u[i] > limit * most) exit 1
      }
    }'
    if [ -n "${BEFORE:-}" ]; then
      args=$(clip_sweep_args "${vars[check]}" "$prep" "$cmd")
      check "$name gives the same result and session as BEFORE" clip_sweep_same_as_before "$args" "$refuses"
    fi
  done < <(clip_sweep_table)
}
