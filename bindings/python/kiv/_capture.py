"""A signature captured on a pad: the prompt, the pen's ink until OK, the signature's forms."""

from __future__ import annotations

import asyncio
import ctypes
import enum
import json
import logging
import os
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple, Union

from ._errors import (
    Cancelled,
    CaptureTimedOut,
    Closed,
    InvalidArgument,
    KivError,
    Status,
    Timeout,
)
from ._handle import Handle, HandleOwner
from ._library import (
    CAPTURE_BUTTON_FN,
    CAPTURE_SAMPLE_FN,
    CaptureOptionsStruct,
    Library,
    SignatureSampleStruct,
)
from ._pen import SLICE_S, _samples
from ._types import PadInfo, PenSample

if TYPE_CHECKING:
    from ._pad import Pad

log = logging.getLogger("kiv")

PathArgument = Union[str, "os.PathLike[str]"]


class Button(enum.IntEnum):
    """The prompt's buttons."""

    OK = 1
    CLEAR = 2
    CANCEL = 3


class Format(enum.IntEnum):
    """The forms of a signature, as ``sign`` writes them."""

    SVG = 0
    PNG = 1
    JSON = 2
    INKML = 3


_SUFFIXES = {
    ".svg": Format.SVG,
    ".png": Format.PNG,
    ".json": Format.JSON,
    ".inkml": Format.INKML,
}

_RUNNING = 0
_SIGNED = 1
_CANCELLED = 2
_TIMED_OUT = 3
_STOPPED = 6


class SignatureSample(NamedTuple):
    """One pen sample a capture kept."""

    t_ms: float
    """Milliseconds. In a :attr:`Signature.samples`: from the first sample, by the pad's clock
    when it has one. In ``on_sample``: from when pen data was turned on, as it arrived."""
    stroke: int
    """The stroke it is ink of, from 0; -1 when it is no ink (hovering, a button)."""
    pen: PenSample


def _sample(raw: SignatureSampleStruct) -> SignatureSample:
    pen = _samples(memoryview(raw.pen).cast("B"), 1)[0]
    return SignatureSample(float(raw.t_ms), int(raw.stroke), pen)


def _wipe(buffer: Any) -> None:
    ctypes.memset(ctypes.addressof(buffer), 0, ctypes.sizeof(buffer))


def _text(value: str | None, what: str) -> bytes | None:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    encoded = value.encode("utf-8")
    if b"\0" in encoded:
        raise InvalidArgument(f"{what} contains a NUL byte")
    return encoded


def _timeout_ms(timeout: float | None) -> int:
    if timeout is None:
        return 0
    if timeout <= 0:
        raise ValueError(f"timeout must be more than 0 seconds, or None, not {timeout}")
    if timeout * 1000 > 2**31 - 1:
        raise ValueError(f"timeout of {timeout} s is too long")
    return max(1, round(timeout * 1000))


# The C callbacks of captures whose library side may still call them: a capture freed from one
# of its own callbacks finishes on the library's thread, so its thunks stay here, not with the
# Capture, which may be gone by then.
_live_callbacks: dict[int, tuple[Any, ...]] = {}
_live_lock = threading.Lock()


class _Callbacks:
    """The user's ``on_sample`` and ``on_button`` called on the library's thread.

    An exception in one ends the capture (Cancel pressed for the signer, so the screen is
    cleared) and is raised by :meth:`Capture.result` in place of the capture's own end: a
    callback that failed never goes unnoticed, and the library's thread never unwinds
    through Python."""

    def __init__(
        self,
        lib: Library,
        on_sample: Callable[[SignatureSample], object] | None,
        on_button: Callable[[Button, bool, bool], object] | None,
    ) -> None:
        self.failure: BaseException | None = None
        self.thread: int | None = None
        self._lib = lib

        def sample(_user: Any, capture: Any, raw: Any) -> None:
            self._run(capture, lambda: on_sample(_sample(raw.contents)))  # type: ignore[misc]

        def button(_user: Any, capture: Any, which: int, from_host: int, taken: int) -> None:
            try:
                pressed: Button | int = Button(which)
            except ValueError:  # a button a newer library knows
                pressed = which
            self._run(
                capture,
                lambda: on_button(pressed, bool(from_host), bool(taken)),  # type: ignore[misc]
            )

        self.sample = CAPTURE_SAMPLE_FN(sample) if on_sample else CAPTURE_SAMPLE_FN()
        self.button = CAPTURE_BUTTON_FN(button) if on_button else CAPTURE_BUTTON_FN()

    def _run(self, capture: int, call: Callable[[], object]) -> None:
        self.thread = threading.get_ident()
        if self.failure is not None:
            return
        try:
            call()
        except BaseException as error:
            self.failure = error
            log.error(
                "a signature capture's callback failed; the capture ends",
                exc_info=error,
            )
            self._lib.kiv_capture_press(capture, Button.CANCEL)

    def thunks(self) -> tuple[Any, ...]:
        return (self.sample, self.button)


class Capture(HandleOwner):
    """A signature capture running on a pad, made by :meth:`kiv.Pad.capture`.

    The signer signs on the pad and presses OK, Clear or Cancel there; :meth:`press` presses
    them for the host (a button in a window). :meth:`result` waits for the end and returns the
    :class:`Signature`, or raises how it ended otherwise. :meth:`close` (or the end of a
    ``with`` block, or collection) ends a capture still running and clears the pad's screen.
    While it runs, the pad's other calls that talk to it raise :class:`kiv.Busy`.
    """

    def __init__(
        self,
        lib: Library,
        pad_info: PadInfo,
        pointer: int,
        callbacks: _Callbacks,
        time_limit: float | None = None,
    ) -> None:
        key = id(callbacks)

        def free(freed: int) -> None:
            lib.kiv_capture_free(freed)
            # From another thread the free waited for the library's: no callback can come now.
            if threading.get_ident() != callbacks.thread:
                with _live_lock:
                    _live_callbacks.pop(key, None)

        super().__init__(lib, Handle(pointer, free, "capture"), "kiv_capture_last_error")
        self._pad_info = pad_info
        self._callbacks = callbacks
        self._signature: Signature | None = None
        self._time_limit = time_limit

    def __repr__(self) -> str:
        return f"<kiv.Capture on {self._pad_info.model} ({'closed' if self.closed else 'open'})>"

    def press(self, button: Button | str) -> None:
        """Presses a prompt's button for the signer: ``Button.OK`` or ``"ok"``, ``"clear"``,
        ``"cancel"``. :class:`kiv.NotStarted` before the prompt is on the pad (the press is not
        taken: press again a moment later); after the end a press changes nothing."""
        if isinstance(button, str) and not isinstance(button, Button):
            try:
                button = Button[button.upper()]
            except KeyError:
                raise ValueError(f'button must be "ok", "clear" or "cancel", not {button!r}')
        if not isinstance(button, Button):
            raise TypeError(f"button must be a kiv.Button or str, not {type(button).__name__}")
        self._call("kiv_capture_press", int(button))

    def done(self) -> bool:
        """Whether the capture has ended (and the pad's screen is cleared)."""
        return self._wait_slice(0) != _RUNNING

    def wait(self, timeout: float | None = None) -> bool:
        """Waits up to ``timeout`` seconds (None: without limit) for the end; whether it came.
        The wait is made in tenths of a second, so Ctrl+C and :meth:`close` act within one.
        """
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be 0 or more seconds, not {timeout}")
        until = None if timeout is None else time.monotonic() + timeout
        while True:
            left = SLICE_S if until is None else min(SLICE_S, max(0.0, until - time.monotonic()))
            if self._wait_slice(int(left * 1000)) != _RUNNING:
                return True
            if until is not None and time.monotonic() >= until:
                return False

    def result(self, timeout: float | None = None) -> Signature:
        """The signature once the signer pressed OK, waiting up to ``timeout`` seconds (None:
        without limit; :class:`kiv.Timeout` when it still runs then).

        Otherwise raises how it ended: :class:`kiv.Cancelled`, :class:`kiv.CaptureTimedOut`
        (the capture's own time limit), :class:`kiv.Removed`, :class:`kiv.Closed` (the capture
        or its pad closed), what failed, or the exception an ``on_sample`` or ``on_button``
        callback raised."""
        if self._signature is not None:
            return self._signature
        if not self.wait(timeout):
            raise Timeout(f"the signature capture still runs after {timeout:g} s")
        with self._handle.held() as pointer:
            end = ctypes.c_int(_RUNNING)
            status = self._lib.kiv_capture_wait(pointer, 0, ctypes.byref(end))
            text = self._last_error(pointer)
            if self._callbacks.failure is not None:
                raise self._callbacks.failure
            if status != Status.OK:
                raise self._lib.error(status, text, "kiv_capture_wait")
            if end.value == _CANCELLED:
                raise Cancelled("kiv_capture_wait: the signature capture was cancelled")
            if end.value == _TIMED_OUT:
                raise CaptureTimedOut(
                    "kiv_capture_wait: the signature capture reached its time limit of "
                    f"{self._time_limit:g} s without OK"
                )
            if end.value == _STOPPED:
                raise Closed("kiv_capture_wait: the signature capture was stopped")
            if end.value != _SIGNED:
                raise KivError(
                    f"kiv_capture_wait: the capture ended in an unknown way ({end.value})"
                )
            self._signature = Signature(self, self._pad_info, self._read_samples(pointer))
            return self._signature

    async def result_async(self) -> Signature:
        """:meth:`result` for asyncio: the capture is waited for on the loop's executor a
        tenth of a second at a time; cancelling the task ends the capture."""
        loop = asyncio.get_running_loop()
        try:
            while not await loop.run_in_executor(None, self.wait, SLICE_S):
                pass
            return self.result(0)
        except BaseException:
            self.close()
            raise

    def _wait_slice(self, timeout_ms: int) -> int:
        """How the capture ended, RUNNING while it runs; a failure of the wait itself raises."""
        end = ctypes.c_int(_RUNNING)
        with self._handle.held() as pointer:
            status = self._lib.kiv_capture_wait(pointer, timeout_ms, ctypes.byref(end))
            if end.value == _RUNNING and status != Status.TIMEOUT:
                raise self._lib.error(status, self._last_error(pointer), "kiv_capture_wait")
        return end.value

    def _read_samples(self, pointer: int) -> tuple[SignatureSample, ...]:
        count = ctypes.c_size_t(0)
        while True:
            room = count.value
            buffer = (SignatureSampleStruct * max(room, 1))()
            try:
                status = self._lib.kiv_capture_samples(pointer, buffer, room, ctypes.byref(count))
                if status != Status.OK:
                    raise self._lib.error(status, self._last_error(pointer), "kiv_capture_samples")
                if count.value <= room:
                    return tuple(_sample(buffer[i]) for i in range(count.value))
            finally:
                _wipe(buffer)

    def _encode(self, form: Format) -> bytes:
        data = ctypes.c_void_p()
        size = ctypes.c_size_t(0)
        self._call("kiv_capture_encode", int(form), ctypes.byref(data), ctypes.byref(size))
        try:
            return ctypes.string_at(data, size.value)
        finally:
            self._lib.kiv_free(data, size.value)

    def _save(self, form: Format, path: bytes) -> None:
        self._call("kiv_capture_save", int(form), path)


class Signature:
    """A signature the signer confirmed with OK.

    :attr:`samples` are the pen samples (biometric data); :meth:`svg`, :meth:`png`,
    :meth:`json` and :meth:`inkml` are the forms ``sign`` writes, and :meth:`save` writes one
    to a file readable by its owner only. The library keeps the signature until :meth:`close`
    (or the end of a ``with`` block, or collection), which wipes its copy.
    """

    def __init__(
        self, capture: Capture, pad: PadInfo, samples: tuple[SignatureSample, ...]
    ) -> None:
        self._capture = capture
        self.pad = pad
        """The pad it was signed on."""
        self.samples = samples
        """Each sample, in order, the times from the first."""
        self._record: dict[str, Any] | None = None

    def __repr__(self) -> str:
        return f"<kiv.Signature of {len(self.samples)} samples on {self.pad.model}>"

    @property
    def strokes(self) -> int:
        """How many strokes of ink it has."""
        return 1 + max((sample.stroke for sample in self.samples), default=-1)

    @property
    def record(self) -> dict[str, Any]:
        """The JSON record, parsed."""
        if self._record is None:
            self._record = json.loads(self.json())
        return self._record

    @property
    def start_time(self) -> str:
        """When the capture started, as the record has it (ISO 8601, UTC)."""
        return str(self.record["startTime"])

    @property
    def end_time(self) -> str:
        """When OK ended it, as the record has it."""
        return str(self.record["endTime"])

    def svg(self) -> str:
        """The pad's screen with the ink, as SVG."""
        return self._capture._encode(Format.SVG).decode("utf-8")

    def png(self) -> bytes:
        """The same as a PNG, 1000 pixels wide or the screen's width."""
        return self._capture._encode(Format.PNG)

    def json(self) -> str:
        """The record (format ``kiv-signature`` 2) with its integrity value."""
        return self._capture._encode(Format.JSON).decode("utf-8")

    def inkml(self) -> str:
        """W3C InkML."""
        return self._capture._encode(Format.INKML).decode("utf-8")

    def save(self, path: PathArgument, format: Format | str | None = None) -> None:  # noqa: A002
        """Writes one form into ``path``, readable by its owner only, whole or not at all.
        ``format``: a :class:`Format` or ``"svg"``, ``"png"``, ``"json"``, ``"inkml"``; None
        takes it from the file's suffix."""
        form = _format(path, format)
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            raise InvalidArgument("the path contains a NUL byte")
        self._capture._save(form, encoded)

    def close(self) -> None:
        """Lets the library wipe and free the signature; the forms are gone after it."""
        self._capture.close()

    def __enter__(self) -> Signature:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _format(path: PathArgument, format: Format | str | None) -> Format:  # noqa: A002
    if format is None:
        suffix = Path(os.fsdecode(path)).suffix.lower()
        if suffix not in _SUFFIXES:
            raise ValueError(
                f"cannot tell the format from {os.fsdecode(path)!r}: give format= or a suffix "
                "of .svg, .png, .json or .inkml"
            )
        return _SUFFIXES[suffix]
    if isinstance(format, Format):
        return format
    if isinstance(format, str):
        try:
            return Format[format.upper()]
        except KeyError:
            pass
    raise ValueError(f'format must be "svg", "png", "json" or "inkml", not {format!r}')


class CaptureOptions(NamedTuple):
    """What :meth:`kiv.Pad.capture` takes, checked before the library is asked."""

    prompt: str | None = None
    timeout: float | None = None
    ok_label: str | None = None
    clear_label: str | None = None
    cancel_label: str | None = None
    allow_empty: bool = False
    document: PathArgument | None = None
    document_sha256: str | None = None
    on_sample: Callable[[SignatureSample], object] | None = None
    on_button: Callable[[Button, bool, bool], object] | None = None

    def to_c(self, callbacks: _Callbacks) -> tuple[CaptureOptionsStruct, list[Any]]:
        """The C options and the Python objects they point into, kept while the call runs."""
        if self.document is not None and self.document_sha256 is not None:
            raise ValueError("give document or document_sha256, not both")
        for name in ("on_sample", "on_button"):
            if getattr(self, name) is not None and not callable(getattr(self, name)):
                raise TypeError(f"{name} must be callable")
        options = CaptureOptionsStruct()
        options.size = ctypes.sizeof(options)
        kept: list[Any] = []
        for field in ("prompt", "ok_label", "clear_label", "cancel_label"):
            value = _text(getattr(self, field), field)
            kept.append(value)
            setattr(options, field, value)
        options.timeout_ms = _timeout_ms(self.timeout)
        options.allow_empty = 1 if self.allow_empty else 0
        if self.document is not None:
            document = os.fsencode(self.document)
            if b"\0" in document:
                raise InvalidArgument("document contains a NUL byte")
            options.document_path = document
            kept.append(document)
        options.document_sha256 = _text(self.document_sha256, "document_sha256")
        kept.append(options.document_sha256)
        options.on_sample = callbacks.sample
        options.on_button = callbacks.button
        return options, kept


def start(pad: Pad, options: CaptureOptions) -> Capture:
    """Starts a capture on ``pad`` (what :meth:`kiv.Pad.capture` does)."""
    lib = pad._lib
    callbacks = _Callbacks(lib, options.on_sample, options.on_button)
    c_options, _kept = options.to_c(callbacks)
    made = ctypes.c_void_p()
    # The thunks are registered before the library can call them.
    with _live_lock:
        _live_callbacks[id(callbacks)] = callbacks.thunks()
    try:
        pad._call("kiv_capture_start", ctypes.byref(c_options), ctypes.byref(made))
    except BaseException:
        with _live_lock:
            _live_callbacks.pop(id(callbacks), None)
        raise
    assert made.value is not None
    return Capture(lib, pad.info, made.value, callbacks, options.timeout)
