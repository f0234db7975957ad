"""Reading a pad's pen samples: one reader a stream, its buffer wiped after each batch."""

from __future__ import annotations

import ctypes
import struct
import time
from typing import TYPE_CHECKING

from ._errors import Closed, KivError, Removed, Timeout
from ._library import PenSampleStruct
from ._types import PenSample

if TYPE_CHECKING:
    from ._pad import Pad

# The longest one call into the library waits: Ctrl+C, close and a cancelled task take
# effect within it.
SLICE_S = 0.1
# Samples taken from the library's queue in one call; at 1000 reports a second a slice brings
# about a hundred.
BATCH = 256
# Once a sample came, the batch is left this long to fill: a few calls a second per pad instead
# of one per report (at 1000 reports a second the calls cost more than the samples), at the
# price of this much latency.
GATHER_S = 0.01

_LAYOUT = struct.Struct("=q8H2B")
_PAD_TIME = 1 << 2
_SEQUENCE = 1 << 3
_IN_RANGE = 1 << 0
_TOUCHING = 1 << 1
_new_sample = tuple.__new__

assert ctypes.sizeof(PenSampleStruct) >= _LAYOUT.size


def _samples(raw: memoryview, count: int) -> list[PenSample]:
    step = ctypes.sizeof(PenSampleStruct)
    unpack = _LAYOUT.unpack_from
    made = []
    for offset in range(0, count * step, step):
        t, x, y, p, pad_time, sequence, mx, my, mp, switches, flags = unpack(raw, offset)
        made.append(
            _new_sample(
                PenSample,
                (
                    t,
                    x,
                    y,
                    p,
                    pad_time if flags & _PAD_TIME else None,
                    sequence if flags & _SEQUENCE else None,
                    mx,
                    my,
                    mp,
                    switches,
                    bool(flags & _IN_RANGE),
                    bool(flags & _TOUCHING),
                ),
            )
        )
    return made


class PenReader:
    """Pen data started on a pad, read in batches of at most :data:`BATCH` samples.

    Memory stays bounded whatever the consumer's pace: only the library queues (up to its
    capacity, dropping the oldest and counting them) and a reader takes the next batch only
    when asked.
    """

    def __init__(self, pad: Pad, queue_size: int) -> None:
        self._pad = pad
        self._buffer = (PenSampleStruct * BATCH)()
        self._count = ctypes.c_size_t(0)
        self._raw = memoryview(self._buffer).cast("B")
        self._failure: KivError | None = None
        pad._start_pen(queue_size)
        self._running = True

    def read(self, wait_s: float) -> list[PenSample]:
        """What the library holds, waiting up to ``wait_s`` (at most one slice) for the
        first and then :data:`GATHER_S` for more: an empty list when none came. Samples
        queued before the pad left come before :class:`kiv.Removed`."""
        if self._failure is not None:
            failure, self._failure = self._failure, None
            raise failure
        timeout_ms = max(0, min(int(wait_s * 1000), int(SLICE_S * 1000)))
        start = ctypes.addressof(self._buffer)
        count = self._pad._read_pen(start, BATCH, self._count, timeout_ms)
        if count == 0:
            return []
        try:
            if count < BATCH:
                time.sleep(GATHER_S)
                try:
                    rest = start + count * ctypes.sizeof(PenSampleStruct)
                    count += self._pad._read_pen(rest, BATCH - count, self._count, 0)
                except KivError as failure:  # raised once these samples are handed out
                    self._failure = failure
            return _samples(self._raw, count)
        finally:
            ctypes.memset(self._buffer, 0, count * ctypes.sizeof(PenSampleStruct))

    def stop(self) -> None:
        """Stops pen data; a pad that left or was closed has stopped already."""
        if self._running:
            self._running = False
            try:
                self._pad._stop_pen()
            except (Removed, Closed):
                pass
            finally:
                self._pad._pen_stream_ended()


class Deadline:
    """The wait for the next sample: none (``None``) or ``timeout`` seconds from each sample."""

    def __init__(self, timeout: float | None) -> None:
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be 0 or more seconds, not {timeout}")
        self._timeout = timeout
        self._until = 0.0
        self.restart()

    def restart(self) -> None:
        if self._timeout is not None:
            self._until = time.monotonic() + self._timeout

    def left(self) -> float:
        """Seconds to wait in the next slice: the time left, at most one slice."""
        if self._timeout is None:
            return SLICE_S
        return min(SLICE_S, max(0.0, self._until - time.monotonic()))

    def check(self) -> None:
        """After a slice that brought nothing: :class:`kiv.Timeout` once the time is up."""
        if self._timeout is not None and time.monotonic() >= self._until:
            raise Timeout(f"pen_samples: no pen sample came within {self._timeout:g} s")
