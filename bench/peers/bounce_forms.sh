# Peak memory and CPU of every form of the bounce over four stereo 24-bit tracks of BOUNCE_FORMS_MINUTES
# (default "10 30") saved as a session, beside the plain WAV bounce of the same session: FLAC, AIFF,
# normalised, folded down from a 5.1 main, a bus fed by a 0 dB send from each track, stems as WAV and as
# FLAC, the four clips exported, and the four clips exported as a clip group (their sources' audio written
# beside it); BOUNCE_FORMS_ONLY, a pattern (grep -E) of form names, runs only those. Each form is written
# as the mix renders (a normalised one kept in a float file of the session's keeping, then read back), so
# its peak stays within 32 MiB of the plain bounce's however long the session; the FLAC bounce costs at
# most 1.2x the CPU of the plain bounce plus `halvorin-cli convert` of its output to FLAC at the same
# settings. With BEFORE, every form's output is checked against that program's, byte for byte, and its
# figures are printed beside. A form that fails or whose files differ prints no figure and fails the row.
source "$(dirname "${BASH_SOURCE[0]}")/bounce16.sh"
source "$(dirname "${BASH_SOURCE[0]}")/render_memory.sh"

# The forms: name, then the commands writing into @OUT@ (a fresh folder each run).
bounce_forms_list() {
  cat <<'FORMS'
wav|--cmd 'file.bounce_mix={"path":"@OUT@/mix.wav"}'
flac|--cmd 'file.bounce_mix={"path":"@OUT@/mix.flac"}'
aiff|--cmd 'file.bounce_mix={"path":"@OUT@/mix.aif"}'
normalized wav|--cmd 'file.bounce_mix={"path":"@OUT@/mix.wav","normalize":true}'
normalized flac 16|--cmd 'file.bounce_mix={"path":"@OUT@/mix.flac","normalize":true,"bit_depth":16}'
5.1 folded down|--cmd 'setup.main_format={"format":"5.1"}' --cmd 'file.bounce_mix={"path":"@OUT@/mix.wav","fold_down":"stereo"}'
bus|@SENDS@ --cmd 'file.bounce_mix={"path":"@OUT@/mix.wav","source":"Bus"}'
stems wav|--cmd 'file.bounce_stems={"dir":"@OUT@/stems"}'
stems flac|--cmd 'file.bounce_stems={"dir":"@OUT@/stems","format":"flac"}'
export_clips|--cmd 'file.export_clips={"dir":"@OUT@/clips","clips":[@CLIPS@]}'
export_clip_groups|--cmd 'file.export_clip_groups={"path":"@OUT@/group","clips":[@CLIPS@]}'
FORMS
}

row_bounce_forms() {
  local minutes dir clips tracks first end w c rss plain_rss plain_cpu name cmds out t sends
  for minutes in ${BOUNCE_FORMS_MINUTES:-10 30}; do
    dir=$(bounce_inputs 4 "$minutes")
    read -r clips tracks first end < <(render_memory_ids "$dir/S.brakel")
    sends="--cmd 'mix.new_bus={\"name\":\"Bus\"}'"
    for t in ${tracks//,/ }; do sends+=" --cmd 'mix.send={\"track\":$t,\"bus\":\"Bus\",\"level_db\":0}'"; done
    rm -rf "$dir/plain" && mkdir -p "$dir/plain"
    read -r w plain_cpu plain_rss < <(peers_time_once "$CLI run --in $dir/S.brakel --bounce $dir/plain/mix.wav")
    awk -v m="$minutes" -v r="$plain_rss" -v c="$plain_cpu" 'BEGIN {
      printf "@figures bounce forms 4 x %d min: plain WAV bounce (--bounce) peak %.1f MiB, cpu %.1f s\n", m, r / 1024, c }'
    # The peer of the FLAC bounce: the plain bounce's file converted to FLAC at its depth.
    local convert_cpu
    read -r w convert_cpu rss < <(peers_time_once "$CLI convert $dir/plain/mix.wav $dir/plain/mix.flac --bit-depth 24")
    while IFS='|' read -r name cmds; do
      cmds=${cmds//@SENDS@/$sends}
      cmds=${cmds//@CLIPS@/$clips}
      local failures side figures=()
      for side in ours before; do
        local program=$CLI
        if [ "$side" = before ]; then
          [ -n "${BEFORE:-}" ] || continue
          program=$BEFORE
        fi
        out=$dir/$side && rm -rf "$out" && mkdir -p "$out"
        failures=$(wc -l <"$PEERS_FAILED")
        read -r w c rss < <(peers_time_once "$program run --in $dir/S.brakel ${cmds//@OUT@/$out} >/dev/null")
        if [ "$(wc -l <"$PEERS_FAILED")" -gt "$failures" ]; then
          printf '%-22s no figure: the command failed (%s)\n' "$name" "$side"
          continue 2
        fi
        [ -n "$(ls -A "$out")" ] || { peers_fail "$name ($side): no output"; continue 2; }
        figures+=("$c $rss")
      done
      read -r c rss <<<"${figures[0]}"
      local before_text=""
      if [ ${#figures[@]} -gt 1 ]; then
        local bc brss
        read -r bc brss <<<"${figures[1]}"
        before_text=$(awk -v c="$bc" -v r="$brss" 'BEGIN { printf " (before: peak %.1f MiB, cpu %.1f s)", r / 1024, c }')
        check "$name 4 x $minutes min: the files are those of before, byte for byte" diff -r "$dir/ours" "$dir/before"
      fi
      awk -v name="$name" -v m="$minutes" -v r="$rss" -v b="$plain_rss" -v c="$c" -v pc="$plain_cpu" -v bt="$before_text" 'BEGIN {
        printf "@figures bounce forms 4 x %d min: %-17s peak %7.1f MiB, %+7.1f MiB beside the plain bounce (goal <= 32), cpu %.1f s = %.2fx the plain bounce%s\n",
          m, name, r / 1024, (r - b) / 1024, c, c / pc, bt }'
      check "$name 4 x $minutes min peaks within 32 MiB of the plain bounce" \
        awk -v r="$rss" -v b="$plain_rss" 'BEGIN { exit !(r - b <= 32 * 1024) }'
      if [ "$name" = flac ]; then
        awk -v c="$c" -v pc="$plain_cpu" -v cc="$convert_cpu" 'BEGIN {
          printf "@figures bounce forms: flac bounce cpu %.1f s against plain bounce %.1f s + convert to FLAC %.1f s: %.2fx (goal <= 1.2)\n",
            c, pc, cc, c / (pc + cc) }'
        check "flac 4 x $minutes min within 1.2x the plain bounce plus its convert to FLAC" \
          awk -v c="$c" -v pc="$plain_cpu" -v cc="$convert_cpu" 'BEGIN { exit !(c <= 1.2 * (pc + cc)) }'
        check "flac 4 x $minutes min holds the samples of the plain bounce" same_samples "$dir/ours/mix.flac" "$dir/plain/mix.wav"
      fi
    done < <(bounce_forms_list | grep -E "^(${BOUNCE_FORMS_ONLY:-.*})\|")
  done
}
