"""Pen samples: their form, several pads at once, a slow reader, a pad that leaves, asyncio,
Ctrl+C and the end of the interpreter."""

from __future__ import annotations

import asyncio
import signal
import subprocess
import sys
import threading
import time

import kiv
import pytest
from conftest import PACKAGE_DIR, Kivsim, run_python


def take(samples, count: int) -> list[kiv.PenSample]:
    taken = []
    for sample in samples:
        taken.append(sample)
        if len(taken) == count:
            break
    return taken


@pytest.mark.parametrize(
    "which, pad_time, sequence",
    [("2b7a:00a1", True, False), ("2b7a:00a4", True, True)],
)
def test_samples_have_one_form_with_what_the_pad_sends(
    make_kivsim, which, pad_time, sequence
) -> None:
    sim = make_kivsim("mono", "mono,name=rich,product=a4,penmodes=0+1+3")
    with kiv.Context(simulator=sim.directory) as ctx, ctx.open(which) as pad:
        samples = take(pad.pen_samples(timeout=10), 50)
    assert len(samples) == 50
    for sample in samples:
        assert (sample.pad_time is not None, sample.sequence is not None) == (pad_time, sequence)
        assert (sample.max_x, sample.max_y) == pad.info.tablet_size
        assert 0 <= sample.x <= sample.max_x and 0 <= sample.y <= sample.max_y
        assert 0 <= sample.pressure <= sample.max_pressure
        assert isinstance(sample.in_range, bool) and isinstance(sample.touching, bool)
    times = [sample.host_time_us for sample in samples]
    assert times == sorted(times)
    assert abs(times[-1] / 1e6 - time.monotonic()) < 60  # CLOCK_MONOTONIC, in microseconds
    assert any(sample.in_range for sample in samples)


def test_a_loop_ended_early_stops_pen_data_for_the_next(ctx, sim: Kivsim) -> None:
    with ctx.open("2b7a:00a1") as pad:
        for _ in range(3):
            assert len(take(pad.pen_samples(timeout=10), 5)) == 5
        samples = pad.pen_samples(timeout=10)
        next(samples)
        with pytest.raises(RuntimeError, match="already being read"):
            next(pad.pen_samples())
        samples.close()
        next(pad.pen_samples(timeout=10))


def test_no_sample_within_the_timeout_is_a_timeout(make_kivsim) -> None:
    sim = make_kivsim("mono,rate=0")
    with kiv.Context(simulator=sim.directory) as ctx, ctx.open() as pad:
        started = time.monotonic()
        with pytest.raises(kiv.Timeout, match="pen_samples: no pen sample came within 0.3 s"):
            next(pad.pen_samples(timeout=0.3))
        assert time.monotonic() - started < 5  # a hang check: it used to wait without end
        with pytest.raises(TimeoutError):  # kiv.Timeout is Python's TimeoutError too
            next(pad.pen_samples(timeout=0))


def test_four_pads_stream_at_once(make_kivsim) -> None:
    sim = make_kivsim(*(f"mono,name=p{i},penrate=500" for i in range(4)))
    counts: dict[str, int] = {}
    failures: list[BaseException] = []
    with kiv.Context(simulator=sim.directory) as ctx:
        pads = [ctx.open(pad) for pad in ctx.pads()]
        assert len(pads) == 4

        def read(pad: kiv.Pad) -> None:
            try:
                counts[pad.info.path] = len(take(pad.pen_samples(timeout=10), 500))
            except BaseException as error:
                failures.append(error)

        threads = [threading.Thread(target=read, args=(pad,)) for pad in pads]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert failures == []
        assert sorted(counts.values()) == [500] * 4
        assert [pad.dropped for pad in pads] == [0] * 4
        for pad in pads:
            pad.close()


def test_a_slow_reader_keeps_memory_bounded_and_sees_the_drops(make_kivsim) -> None:
    sim = make_kivsim("mono,penrate=1000")
    with kiv.Context(simulator=sim.directory) as ctx, ctx.open() as pad:
        samples = pad.pen_samples(timeout=10, queue_size=16)
        next(samples)
        # The samples are stamped as they arrive (CLOCK_MONOTONIC, as time.monotonic): those of
        # the batch already in hand arrived before the sleep.
        slept_at_us = time.monotonic_ns() // 1000
        time.sleep(1)  # the slow consumer itself, not a wait for kivsim
        after = [next(samples) for _ in range(200)]
        assert pad.dropped > 200  # about 980 went; fewer when kivsim is slowed by load
        # Only the queue's worth waited through the sleep: the oldest went, the rest came as
        # they arrived.
        waited = [s for s in after if slept_at_us <= s.host_time_us < slept_at_us + 900_000]
        assert len(waited) <= 16 + 1
        assert all(b.host_time_us >= a.host_time_us for a, b in zip(after, after[1:]))


def test_a_pad_that_leaves_mid_stream_hands_out_its_queued_samples_then_removed(
    ctx, sim: Kivsim
) -> None:
    with ctx.open("2b7a:00a5") as pad:
        samples = pad.pen_samples(timeout=10)
        first = next(samples)
        sim.ctl("unplug", "colour")
        sim.wait("absent colour")
        queued = []
        with pytest.raises(kiv.Removed) as raised:
            for sample in samples:
                queued.append(sample)
        assert len(queued) > 0  # what arrived between the first and the unplug
        assert all(sample.host_time_us >= first.host_time_us for sample in queued)
        assert str(raised.value).startswith("kiv_pad_read_pen: ")


def test_async_streams_keep_the_event_loop_running(make_kivsim) -> None:
    sim = make_kivsim("mono,penrate=500", "colour,penrate=500")

    async def main() -> tuple[list[int], float]:
        ticks: list[float] = []
        stop = asyncio.Event()

        async def ticker() -> None:
            while not stop.is_set():
                ticks.append(time.monotonic())
                await asyncio.sleep(0.005)

        async def read(pad: kiv.Pad) -> int:
            count = 0
            async for _ in pad.pen_samples_async(timeout=10):
                count += 1
                if count == 500:
                    break
            return count

        with kiv.Context(simulator=sim.directory) as ctx:
            with ctx.open("2b7a:00a1") as mono, ctx.open("2b7a:00a5") as colour:
                ticking = asyncio.create_task(ticker())
                counts = await asyncio.gather(read(mono), read(colour))
                stop.set()
                await ticking
        gaps = [b - a for a, b in zip(ticks, ticks[1:])]
        return counts, max(gaps)

    counts, longest_gap = asyncio.run(main())
    assert counts == [500, 500]
    assert longest_gap < 0.5  # generous: a blocking read would hold the loop for its whole wait


def test_cancelling_an_async_stream_ends_it_at_once_and_frees_pen_data(make_kivsim) -> None:
    sim = make_kivsim("mono,rate=0")

    async def main(pad: kiv.Pad) -> float:
        async def forever() -> None:
            async for _ in pad.pen_samples_async():
                pass

        task = asyncio.create_task(forever())
        await asyncio.sleep(0.3)
        started = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - started

    with kiv.Context(simulator=sim.directory) as ctx, ctx.open() as pad:
        assert asyncio.run(main(pad)) < 2  # a hang check: the read waits a slice at most
        with pytest.raises(kiv.Timeout):  # pen data free for the next stream
            next(pad.pen_samples(timeout=0.2))


def test_async_stream_raises_removed_after_the_queued_samples(ctx, sim: Kivsim) -> None:
    async def main(pad: kiv.Pad) -> int:
        count = 0
        with pytest.raises(kiv.Removed, match="kiv_pad_read_pen"):
            async for _ in pad.pen_samples_async(timeout=10):
                count += 1
                if count == 1:
                    sim.ctl("unplug", "colour")
        return count

    with ctx.open("2b7a:00a5") as pad:
        assert asyncio.run(main(pad)) >= 1


BLOCKED_READER = """
import kiv, sys
with kiv.Context(simulator=sys.argv[1]) as ctx, ctx.open() as pad:
    print('reading', flush=True)
    if sys.argv[2] == 'pen':
        for sample in pad.pen_samples():
            pass
    else:
        with ctx.watch() as watcher:
            watcher.wait()
"""


@pytest.mark.parametrize("blocked_in", ["pen", "watch"])
def test_ctrl_c_ends_a_blocking_wait_promptly(make_kivsim, blocked_in: str) -> None:
    sim = make_kivsim("mono,rate=0")
    child = subprocess.Popen(
        [sys.executable, "-c", BLOCKED_READER, str(sim.directory), blocked_in],
        env={**__import__("os").environ, "PYTHONPATH": str(PACKAGE_DIR)},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout is not None and child.stdout.readline() == "reading\n"
    time.sleep(0.3)  # into the wait: nothing in kivsim tells when a read is blocked
    started = time.monotonic()
    child.send_signal(signal.SIGINT)
    try:
        _, stderr = child.communicate(timeout=5)
    finally:
        child.kill()
    assert time.monotonic() - started < 5
    assert "KeyboardInterrupt" in stderr
    sim.wait("closed mono")


def test_streams_left_running_do_not_hold_up_the_interpreter_exit(make_kivsim) -> None:
    sim = make_kivsim("mono", "colour,rate=0")
    started = time.monotonic()
    done = run_python(
        "import asyncio, kiv, threading\n"
        f"ctx = kiv.Context(simulator={str(sim.directory)!r})\n"
        "mono, colour = ctx.open('2b7a:00a1'), ctx.open('2b7a:00a5')\n"
        "samples = mono.pen_samples()\n"
        "next(samples)\n"
        "threading.Thread(target=lambda: list(colour.pen_samples()), daemon=True).start()\n"
        "async def main():\n"
        "    stream = mono.pen_samples_async()\n"
        "    asyncio.ensure_future(stream.__anext__())\n"
        "    await asyncio.sleep(0.2)\n"
        "asyncio.run(main())\n"
        "watcher = ctx.watch()\n"
        "print('left running', flush=True)\n",
        timeout=30,
    )
    assert time.monotonic() - started < 10
    assert done.returncode == 0, done.stderr
    assert done.stdout == "left running\n"
    sim.wait("closed mono")
    sim.wait("closed colour")


def test_closing_a_pad_from_another_thread_ends_its_blocked_reader(make_kivsim) -> None:
    sim = make_kivsim("mono,rate=0", "colour")
    with kiv.Context(simulator=sim.directory) as ctx:
        for which in ("2b7a:00a1", "2b7a:00a5"):  # waiting for a sample, and amid a stream
            pad = ctx.open(which)
            ended: list[BaseException] = []

            def read() -> None:
                try:
                    for _ in pad.pen_samples():
                        pass
                except BaseException as error:
                    ended.append(error)

            reader = threading.Thread(target=read)
            reader.start()
            time.sleep(0.3)  # into the read: nothing in kivsim tells when it waits
            started = time.monotonic()
            pad.close()
            reader.join(10)
            assert not reader.is_alive()
            assert time.monotonic() - started < 5  # a hang check
            assert len(ended) == 1 and isinstance(ended[0], kiv.Closed), ended
        sim.wait("closed mono")
        sim.wait("closed colour")
