#!/usr/bin/python3
"""Times sox (`rate -v`) and ffmpeg (`-ar 48000`) resampling the same ten minutes of stereo 44.1 kHz as
bench/dsp_bench.cpp, and ffmpeg's ebur128 filter (with true peak) measuring sixty minutes of stereo 48 kHz
made by its own generator, and prints the ratios. The peers read and write files on a memory-backed
temporary folder; ours work in memory.

    bench/dsp_vs_peers.py BUILD_DIR/bench/halvorin_bench_dsp
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - start) * 1000


def main():
    bench = sys.argv[1]
    tmp_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        wav = os.path.join(tmp, "ten.wav")
        subprocess.run([bench, "--write-file=" + wav], check=True)
        ours = json.loads(subprocess.run([bench, "--benchmark_format=json",
                                          "--benchmark_filter=Resample|Loudness"],
                                         check=True, capture_output=True, text=True).stdout)
        ms = {b["name"].split("/")[0]: b["real_time"] for b in ours["benchmarks"]}
        sox_ms = timed(["sox", wav, "-e", "floating-point", os.path.join(tmp, "sox48.wav"), "rate", "-v", "48000"])
        ffmpeg_ms = timed(["ffmpeg", "-y", "-v", "error", "-i", wav, "-ar", "48000", "-c:a", "pcm_f32le",
                           os.path.join(tmp, "ff48.wav")])
        gen = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=f=440:r=48000:d=3600", "-af"]
        gen_ms = timed(gen + ["pan=stereo|c0=c0|c1=c0", "-f", "null", "-"])
        ebur_ms = timed(gen + ["pan=stereo|c0=c0|c1=c0,ebur128=peak=true", "-f", "null", "-"])

    def row(name, ours_ms, peer, peer_ms):
        print(f"{name:22s} ours {ours_ms:9.1f} ms   {peer:14s} {peer_ms:9.1f} ms   peer/ours {peer_ms / ours_ms:6.2f}")

    row("resample 10 min", ms["BM_Resample10MinStereo44kTo48k"], "sox rate -v", sox_ms)
    row("resample 10 min", ms["BM_Resample10MinStereo44kTo48k"], "ffmpeg -ar", ffmpeg_ms)
    row("loudness 60 min", ms["BM_Loudness60MinStereo48k"], "ffmpeg ebur128", ebur_ms - gen_ms)
    print(f"(ffmpeg's generator alone took {gen_ms:.1f} ms and is subtracted)")


if __name__ == "__main__":
    main()
