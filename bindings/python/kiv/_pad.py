"""An open pad: its screen and its pen samples."""

from __future__ import annotations

import asyncio
import ctypes
from collections.abc import AsyncIterator, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

from ._capture import Capture, CaptureOptions, Signature, start
from ._errors import Closed, Status
from ._handle import Handle, HandleOwner
from ._image import EncodedPicture, FilePicture, Picture, picture
from ._library import Library, PadInfoStruct
from ._pen import BATCH, Deadline, PenReader
from ._types import PadInfo, PenSample

_RESET_SOFT = 0
_RESET_HARDWARE = 1


class Pad(HandleOwner):
    """A pad held exclusively by this process until :meth:`close` (or the end of a ``with``
    block, or when the object is collected); the screen keeps what it shows.

    Made by :func:`kiv.open` or :meth:`kiv.Context.open`. Its methods may be called from any
    thread; calls that talk to the pad wait for one another.
    """

    def __init__(self, lib: Library, pointer: int) -> None:
        super().__init__(lib, Handle(pointer, lib.kiv_pad_close, "pad"), "kiv_pad_last_error")
        self._pen_busy = False
        self._dropped = 0
        info = PadInfoStruct()
        info.size = ctypes.sizeof(info)
        try:
            self._call("kiv_pad_get_info", ctypes.byref(info))
        except BaseException:
            self.close()
            raise
        self._info = PadInfo._from_c(info)

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<kiv.Pad {self._info.model} at {self._info.path} ({state})>"

    @property
    def info(self) -> PadInfo:
        """The facts read when the pad was opened."""
        return self._info

    # -- the screen ------------------------------------------------------------------------

    def show(self, image: Picture) -> None:
        """Shows a picture, fitted as padcast fits it: the aspect kept, centred, the free
        sides white on a monochrome pad and black on a colour one.

        ``image`` is a file path (``str`` or path-like), the bytes of an encoded picture
        (PNG, JPEG, BMP, ...), or a Pillow image when Pillow is installed.
        """
        shown = picture(image)
        if isinstance(shown, FilePicture):
            self._call("kiv_pad_show_file", shown.path)
        elif isinstance(shown, EncodedPicture):
            self._call("kiv_pad_show_image", shown.data, len(shown.data))
        else:
            self._call(
                "kiv_pad_show_rgba",
                shown.pixels,
                shown.width,
                shown.height,
                4 * shown.width,
            )

    def clear(self) -> None:
        """Erases the screen."""
        self._call("kiv_pad_clear")

    def reset(self, hardware: bool = False) -> None:
        """Resets the pad. A hardware reset restarts it: it leaves the bus, every later call
        raises :class:`kiv.Removed`, and it can be opened again once it is back."""
        self._call("kiv_pad_reset", _RESET_HARDWARE if hardware else _RESET_SOFT)

    # -- signature capture -----------------------------------------------------------------

    def capture(self, *args: Any, **options: Any) -> Capture:
        """Starts a signature capture and returns at once with the running :class:`kiv.Capture`
        (``press``, ``wait``, ``result``); the options as :meth:`capture_signature` takes them.
        """
        return start(self, CaptureOptions(*args, **options))

    def capture_signature(self, *args: Any, **options: Any) -> Signature:
        """Shows a prompt with OK, Clear and Cancel, waits for the signer and returns the
        :class:`kiv.Signature` once they press OK; the pad's screen is cleared at the end.

        ``prompt``, ``ok_label``, ``clear_label``, ``cancel_label``: the texts (None: the
        library's). ``timeout``: seconds until the capture gives up (None: no limit).
        ``allow_empty``: OK may end it without ink. ``document`` (a file) or
        ``document_sha256`` (64 hexadecimal digits): what the signature is given for, kept in
        the record. ``on_sample(sample)`` and ``on_button(button, from_host, taken)`` are
        called on the library's thread; one that raises ends the capture and its exception is
        raised here.

        Raises :class:`kiv.Cancelled`, :class:`kiv.CaptureTimedOut`, :class:`kiv.Removed` or
        what failed. Ctrl+C ends the capture within a tenth of a second.
        """
        capture = self.capture(*args, **options)
        try:
            return capture.result()
        except BaseException:
            capture.close()
            raise

    async def capture_signature_async(self, *args: Any, **options: Any) -> Signature:
        """The asyncio form of :meth:`capture_signature`; cancelling the task ends the capture."""
        return await self.capture(*args, **options).result_async()

    # -- pen samples -----------------------------------------------------------------------

    @property
    def dropped(self) -> int:
        """Samples dropped since pen data started because they were read too slowly."""
        try:
            pointer = self._handle.acquire()
        except Closed:
            return self._dropped  # the count when the pad was last asked
        try:
            self._dropped = int(self._lib.kiv_pad_dropped_samples(pointer))
            return self._dropped
        finally:
            self._handle.release()

    def pen_samples(self, timeout: float | None = None, queue_size: int = 0) -> Iterator[PenSample]:
        """Starts pen data and yields each sample until the loop ends.

        ``timeout``: the longest wait in seconds for the next sample, after which
        :class:`kiv.Timeout` is raised; None waits without limit (Ctrl+C still ends it at
        once). The library queues up to ``queue_size`` samples (0: 4096) and drops the oldest
        when the loop falls behind; :attr:`dropped` counts them. When the pad leaves, the
        samples it sent before are yielded, then :class:`kiv.Removed` is raised. Pen data
        stops when the loop ends or the iterator is closed or collected.
        """
        deadline = Deadline(timeout)
        reader = self._pen_reader(queue_size)
        try:
            while True:
                batch = reader.read(deadline.left())
                if batch:
                    deadline.restart()
                    yield from batch
                else:
                    deadline.check()
        finally:
            reader.stop()

    async def pen_samples_async(
        self, timeout: float | None = None, queue_size: int = 0
    ) -> AsyncIterator[PenSample]:
        """The asyncio form of :meth:`pen_samples`: ``async for sample in pad.pen_samples_async()``.

        The pad is read on a thread of the stream's own, a batch at a time and only when
        the loop asks for more, so the event loop never blocks and memory stays bounded;
        cancelling the task ends the stream at once.
        """
        deadline = Deadline(timeout)
        loop = asyncio.get_running_loop()
        thread = ThreadPoolExecutor(max_workers=1, thread_name_prefix="kiv-pen")
        starting = thread.submit(self._pen_reader, queue_size)
        try:
            reader = await asyncio.wrap_future(starting)
            while True:
                batch = await loop.run_in_executor(thread, reader.read, deadline.left())
                if batch:
                    deadline.restart()
                    for sample in batch:
                        yield sample
                else:
                    deadline.check()
        finally:
            try:
                # Queued behind what the thread still does for a cancelled task: the start, a read.
                await asyncio.wrap_future(thread.submit(_stop_started, starting))
            finally:
                thread.shutdown(wait=False)

    def _pen_reader(self, queue_size: int) -> PenReader:
        if queue_size < 0:
            raise ValueError(f"queue_size must be 0 or more, not {queue_size}")
        if self._pen_busy:
            raise RuntimeError("this pad's pen samples are already being read")
        self._pen_busy = True
        try:
            return PenReader(self, queue_size)
        except BaseException:
            self._pen_busy = False
            raise

    def _pen_stream_ended(self) -> None:
        self._pen_busy = False

    def _start_pen(self, queue_size: int) -> None:
        self._call("kiv_pad_start_pen", queue_size)

    def _stop_pen(self) -> None:
        self._call("kiv_pad_stop_pen")

    def _read_pen(self, buffer: Any, capacity: int, count: ctypes.c_size_t, timeout_ms: int) -> int:
        # *count is 0 after a time-out.
        self._call(
            "kiv_pad_read_pen",
            buffer,
            capacity,
            ctypes.byref(count),
            timeout_ms,
            quiet=Status.TIMEOUT,
        )
        return count.value


def _stop_started(starting: Future[PenReader]) -> None:
    """Stops the pen data that ``starting`` (done by now, on the same thread) started."""
    if starting.exception() is None:
        starting.result().stop()
