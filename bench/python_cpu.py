#!/usr/bin/python3
"""The Python package's cost: one Python process reading four pads at 1000 reports a second.

    bench/python_cpu.py [BUILD_DIR] [SECONDS=15] [--async]

kivsim plays four pads at penrate=1000, each writing a synthetic signature one sample a
millisecond; this process reads all four (a thread a pad over pen_samples(), or one asyncio
loop over pen_samples_async() with --async) and prints, per pad, the samples read and dropped,
and the process's CPU time (user + system, all its threads) as a share of one core (goal:
under 15 %). Exits 1 when a sample was dropped or a pad gave too few. The 60 s run: bench/python_cpu.py build 60.
"""

from __future__ import annotations

import asyncio
import math
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

RATE = 1000
PADS = 4


def signature(path: Path, seconds: int) -> None:
    """A hid-recorder trace of report 0x01, one sample a millisecond, lifted 50 ms every 2 s."""
    lines = ["N: python_cpu", "I: 3 2b7a 00a1"]
    for i in range(seconds * RATE):
        down = (i % 2000) >= 50
        x = int(2000 + 6000 * ((i % 20000) / 20000) + 600 * math.sin(i / 40))
        y = int(2600 + 600 * math.cos(i / 40))
        p = 600 if down else 0
        fields = (
            128 + (16 if down else 0) + p // 256,
            p % 256,
            x // 256,
            x % 256,
            y // 256,
            y % 256,
        )
        lines.append(
            f"E: {i // 1000}.{(i % 1000) * 1000:06d} 7 01 " + " ".join(f"{b:02x}" for b in fields)
        )
    path.write_text("\n".join(lines) + "\n")


def thread_seconds() -> dict[int, float]:
    """CPU seconds (user + system) of each thread of this process, by thread id."""
    tick = os.sysconf("SC_CLK_TCK")
    seconds = {}
    for task in os.listdir("/proc/self/task"):
        try:
            fields = Path(f"/proc/self/task/{task}/stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:  # ended meanwhile
            continue
        seconds[int(task)] = (int(fields[11]) + int(fields[12])) / tick
    return seconds


# The threads that ran Python code (this one, the readers, the asyncio streams' threads).
python_threads: set[int] = {threading.get_native_id()}
_start = threading.Thread.run


def _run(self: threading.Thread) -> None:
    python_threads.add(threading.get_native_id())
    _start(self)


threading.Thread.run = _run  # type: ignore[method-assign]


def read_threads(pads: list, until: float) -> list[int]:
    counts = [0] * len(pads)

    def read(index: int) -> None:
        for _ in pads[index].pen_samples(timeout=5):
            counts[index] += 1
            if time.monotonic() >= until:
                break

    threads = [threading.Thread(target=read, args=(i,)) for i in range(len(pads))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return counts


def read_async(pads: list, until: float) -> list[int]:
    async def read(pad) -> int:
        count = 0
        async for _ in pad.pen_samples_async(timeout=5):
            count += 1
            if time.monotonic() >= until:
                break
        return count

    async def main() -> list[int]:
        return list(await asyncio.gather(*(read(pad) for pad in pads)))

    return asyncio.run(main())


def main() -> int:
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    use_async = "--async" in sys.argv
    build = Path(arguments[0] if arguments else "build").resolve()
    seconds = int(arguments[1]) if len(arguments) > 1 else 15
    source = Path(__file__).resolve().parent.parent
    sys.path.insert(0, str(source / "bindings" / "python"))
    os.environ.setdefault("KIV_LIBRARY", str(build / "lib" / "libkiv.so.2"))
    import kiv

    with tempfile.TemporaryDirectory(prefix="python-cpu.") as work:
        trace = Path(work) / "signature.hid.txt"
        signature(trace, seconds + 10)
        command = [
            str(build / "bin" / "kivsim"),
            "--dir",
            f"{work}/sim",
            "--quiet",
            "--trace",
            str(trace),
        ]
        for i in range(PADS):
            command += ["--pad", f"mono,name=p{i},penrate={RATE},tablet=9999x6399"]
        sim = subprocess.Popen(command, stdout=subprocess.PIPE)
        try:
            assert sim.stdout is not None and sim.stdout.readline().startswith(b"ready ")
            with kiv.Context(simulator=f"{work}/sim") as ctx:
                pads = [ctx.open(pad) for pad in ctx.pads()]
                time.sleep(1)  # each pad's pen running before the clock starts
                before = resource.getrusage(resource.RUSAGE_SELF)
                started = time.monotonic()
                until = started + seconds
                threads_before = thread_seconds()
                counts = (read_async if use_async else read_threads)(pads, until)
                elapsed = time.monotonic() - started
                after = resource.getrusage(resource.RUSAGE_SELF)
                threads_after = thread_seconds()
                dropped = [pad.dropped for pad in pads]
                for pad in pads:
                    pad.close()
        finally:
            sim.terminate()
            sim.wait()
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    # Threads that ended before the end are counted in the process's total only: the
    # library's share is what its own threads, still running, took.
    library = sum(
        threads_after[t] - threads_before.get(t, 0.0)
        for t in threads_after
        if t not in python_threads
    )
    form = "asyncio" if use_async else "threads"
    for i, (count, lost) in enumerate(zip(counts, dropped)):
        print(f"pad p{i}: {count} samples ({count / elapsed:.0f}/s), {lost} dropped")
    print(
        f"{PADS} pads at {RATE} reports/s, {elapsed:.0f} s, {form}: "
        f"the process {100 * cpu / elapsed:.1f} % of one core, of which libkiv's own threads "
        f"(reading the pads) {100 * library / elapsed:.1f} %"
    )
    short = any(count < 0.9 * RATE * elapsed for count in counts)
    return 1 if any(dropped) or short else 0


if __name__ == "__main__":
    sys.exit(main())
