#!/usr/bin/env bash
# Adds seed files made by the peer tools (sox, flac, ffmpeg, mido) and short protocol texts to the seed
# folders in $1, one folder per target. Called by `scripts/fuzz --seed` after fuzz_seeds has written ours.
set -euo pipefail
out=$1
build=${HALVORIN_FUZZ_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build/fuzz}
mkdir -p "$out"/{wav,aiff,flac,smf,movie,script_line,mcp_line,commands,base64,session,audio_entry}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Audio: codings and layouts our encoders never write.
sox -n -r 8000 -c 1 -b 8 -e unsigned-integer "$out/wav/u8.wav" synth 0.004 sine 440
sox -n -r 8000 -c 1 -e u-law "$out/wav/ulaw.wav" synth 0.004 sine 440
sox -n -r 22050 -c 2 -b 64 -e floating-point "$out/wav/f64.wav" synth 0.002 sine 440
sox -n -r 8000 -c 1 -b 8 "$out/aiff/s8.aiff" synth 0.004 sine 440
sox -n -r 8000 -c 2 -b 16 -e signed-integer -t aifc "$out/aiff/none.aifc" synth 0.003 sine 440
sox -n -r 8000 -c 1 -e floating-point -b 64 -t aifc "$out/aiff/fl64.aifc" synth 0.003 sine 440
sox -n -r 44100 -c 2 -b 16 "$tmp/t16.wav" synth 0.01 sine 440
sox -n -r 96000 -c 1 -b 24 "$tmp/t24.wav" synth 0.005 sine 440
flac -s -f --blocksize=192 -o "$out/flac/peer16.flac" "$tmp/t16.wav"
flac -s -f --blocksize=256 -o "$out/flac/peer24.flac" "$tmp/t24.wav"

# The audio entry: every container and codec the decoding library reads for us, and a chained Ogg file.
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.08 -ac 2 "$tmp/e.wav"
for spec in "a.mp3|-c:a libmp3lame" "a.ogg|-c:a libvorbis" "a.opus|-c:a libopus" "a.aac|-c:a aac" \
            "a.m4a|-c:a aac" "alac.caf|-c:a alac" "a.flac|-c:a flac" "adpcm.wav|-c:a adpcm_ima_wav" \
            "ulaw.caf|-c:a pcm_mulaw" "mp2.mp2|-c:a mp2"; do
  read -r -a codec <<<"${spec#*|}"
  ffmpeg -v error -y -i "$tmp/e.wav" "${codec[@]}" "$out/audio_entry/${spec%%|*}"
done
cat "$out/audio_entry/a.ogg" "$out/audio_entry/a.ogg" >"$out/audio_entry/chained.ogg"

# Movies: H.264 in MP4 (plain and fragmented), Motion JPEG and ProRes in QuickTime, with and without audio.
ff=(ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=5:duration=0.6)
"${ff[@]}" -f lavfi -i sine=duration=0.6 -c:v libx264 -g 2 -bf 1 -c:a aac -shortest "$out/movie/h264.mp4"
"${ff[@]}" -c:v libx264 -movflags frag_keyframe+empty_moov "$out/movie/frag.mp4"
"${ff[@]}" -c:v mjpeg "$out/movie/mjpeg.mov"
"${ff[@]}" -c:v prores "$out/movie/prores.mov"

# MIDI: format 0 and 1 with running status, meta events, SysEx and a second tick base.
/usr/bin/python3 - "$out/smf" <<'PY'
import sys, mido
out = sys.argv[1]
f = mido.MidiFile(type=0, ticks_per_beat=96)
t = mido.MidiTrack(); f.tracks.append(t)
t += [mido.MetaMessage('set_tempo', tempo=400000), mido.MetaMessage('time_signature', numerator=3, denominator=4),
      mido.MetaMessage('key_signature', key='F#m'), mido.MetaMessage('marker', text='A'),
      mido.Message('program_change', program=5), mido.Message('note_on', note=60, velocity=90),
      mido.Message('note_on', note=64, velocity=90, time=10), mido.Message('note_off', note=60, time=48),
      mido.Message('pitchwheel', pitch=-200), mido.Message('control_change', control=64, value=127),
      mido.Message('sysex', data=[1, 2, 3]), mido.Message('note_on', note=64, velocity=0, time=20)]
f.save(out + '/format0.mid')
g = mido.MidiFile(type=1, ticks_per_beat=480)
a = mido.MidiTrack(); b = mido.MidiTrack(); g.tracks += [a, b]
a += [mido.MetaMessage('track_name', name='conductor'), mido.MetaMessage('set_tempo', tempo=500000, time=0),
      mido.MetaMessage('set_tempo', tempo=300000, time=960)]
b += [mido.MetaMessage('track_name', name='bass'), mido.Message('note_on', channel=9, note=36, velocity=100),
      mido.Message('aftertouch', value=30, time=5), mido.Message('polytouch', note=36, value=20),
      mido.Message('note_off', channel=9, note=36, time=470)]
g.save(out + '/format1.mid')
PY

# Protocol texts.
printf '# a comment\n\ntrack.new {"name": "Lead"}\nedit.select_all\r\nmix.set_volume {"track": 1, "db": -3}\n' \
  >"$out/script_line/basic.txt"
printf 'track.new {"name": "A"} trailing\nclip.move [1, 2]\n\xc2\xa0edit.undo\n' >"$out/script_line/odd.txt"
printf '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}\n' \
  >"$out/mcp_line/initialize.txt"
printf '{"jsonrpc":"2.0","id":"a","method":"tools/list"}\n{"jsonrpc":"2.0","method":"ping"}\n{\n' \
  >"$out/mcp_line/list.txt"
printf '[{"jsonrpc":"2.0","id":2,"method":"ping","params":[1,2]},{"jsonrpc":"2.0","method":"x"}]\r\n' \
  >"$out/mcp_line/batch.txt"
printf '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute","arguments":{"command":"track.new","params":{"name":"B"}}}}\n' \
  >"$out/mcp_line/execute.txt"
printf '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"batch","arguments":{"calls":[{"command":"edit.select_all"},{"command":"edit.undo"}],"keep_going":true}}}\n' \
  >"$out/mcp_line/batch_tool.txt"
printf '{"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"halvorin://session"}}\n{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"inspect_session","arguments":{"detail":"full"}}}\n' \
  >"$out/mcp_line/resources.txt"
printf 'AAEC\nAw==' >"$out/base64/short.b64"

# Commands: every fuzzed command once with empty parameters (the first two bytes pick it).
HALVORIN_FUZZ_LIST=1 "$build/fuzz_commands" | awk '$1 == "in" {print $2}' >"$tmp/ids"
/usr/bin/python3 - "$tmp/ids" "$out/commands" <<'PY'
import sys
ids = open(sys.argv[1]).read().split()
for i, name in enumerate(ids):
    for k, params in enumerate([b'{}', b'{"track": 1, "clip": 1}']):
        with open(f"{sys.argv[2]}/{name}.{k}", "wb") as f:
            f.write(bytes([i & 0xFF, i >> 8]) + params)
PY
