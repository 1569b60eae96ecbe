#!/usr/bin/python3
"""Times sox decoding and encoding the same ten minutes of 48 kHz stereo 24-bit WAV and AIFF as
bench/audio_io_bench.cpp, and the reference flac encoder with the same algorithm family as ours
(fixed blocks of 4096, no stereo decorrelation, FIXED predictors only), and prints the ratios and sizes.
The peers read and write files on a memory-backed temporary folder; ours work in memory. Ours report the
median of a few runs, the peers the best of three.

    bench/audio_vs_peers.py BUILD_DIR/bench/halvorin_bench_audio_io
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def timed(cmd, runs=3):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ms = (time.perf_counter() - start) * 1000
        best = ms if best is None else min(best, ms)
    return best


def main():
    bench = sys.argv[1]
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        wav = os.path.join(tmp, "ten.wav")
        subprocess.run([bench, "--write-file=" + wav], check=True)
        ours = json.loads(subprocess.run([bench, "--benchmark_format=json"], check=True,
                                         capture_output=True, text=True).stdout)
        ms = {b["run_name"].split("/")[0]: b for b in ours["benchmarks"] if b.get("aggregate_name") == "median"}

        raw = os.path.join(tmp, "ten.f32")
        sox_decode = timed(["sox", wav, "-t", "raw", "-e", "floating-point", "-b", "32", raw])
        sox_encode = timed(["sox", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", raw,
                            "-b", "24", os.path.join(tmp, "again.wav")])
        aiff = os.path.join(tmp, "ten.aiff")
        sox_aiff_encode = timed(["sox", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                                 raw, "-b", "24", aiff])
        sox_aiff_decode = timed(["sox", aiff, "-t", "raw", "-e", "floating-point", "-b", "32",
                                 os.path.join(tmp, "again.f32")])
        flac_out = os.path.join(tmp, "ten.flac")
        flac_ms = timed(["flac", "-s", "-f", "-l", "0", "-b", "4096", "-r", "6", "--no-mid-side", wav,
                         "-o", flac_out])
        flac_size = os.path.getsize(flac_out)

    def row(name, ours_ms, peer, peer_ms):
        print(f"{name:14s} ours {ours_ms:9.1f} ms   {peer:6s} {peer_ms:9.1f} ms   ratio {peer_ms / ours_ms:6.2f}x")

    row("WAV decode", ms["BM_WavDecode24"]["real_time"], "sox", sox_decode)
    row("WAV encode", ms["BM_WavEncode24"]["real_time"], "sox", sox_encode)
    row("AIFF decode", ms["BM_AiffDecode24"]["real_time"], "sox", sox_aiff_decode)
    row("AIFF encode", ms["BM_AiffEncode24"]["real_time"], "sox", sox_aiff_encode)
    row("FLAC encode", ms["BM_FlacEncode24"]["real_time"], "flac", flac_ms)
    print(f"FLAC size      ours {int(ms['BM_FlacEncode24']['flac_bytes'])} bytes   flac {flac_size} bytes   "
          f"(WAV {int(ms['BM_FlacEncode24']['wav_bytes'])} bytes)")


if __name__ == "__main__":
    main()
