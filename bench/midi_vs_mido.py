#!/usr/bin/python3
"""Times python3-mido reading and writing the same 5,000,000-event file as bench/midi_bench.cpp and prints
the ratio to our reader and writer.

    bench/midi_vs_mido.py BUILD_DIR/bench/halvorin_bench_midi
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import mido


def main():
    bench = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.mid")
        subprocess.run([bench, "--write-file=" + path], check=True)
        ours = json.loads(subprocess.run([bench, "--benchmark_format=json"], check=True,
                                         capture_output=True, text=True).stdout)
        ms = {b["name"]: b["real_time"] for b in ours["benchmarks"]}

        start = time.perf_counter()
        f = mido.MidiFile(path)
        read_ms = (time.perf_counter() - start) * 1000
        start = time.perf_counter()
        f.save(os.path.join(tmp, "again.mid"))
        write_ms = (time.perf_counter() - start) * 1000

    for what, mine, theirs in (("read", ms["BM_ReadSmf5M"], read_ms), ("write", ms["BM_WriteSmf5M"], write_ms)):
        print(f"{what}: halvorin {mine:.0f} ms, mido {theirs:.0f} ms, ratio {theirs / mine:.1f}x")


if __name__ == "__main__":
    main()
