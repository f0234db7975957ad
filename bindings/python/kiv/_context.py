"""Where pads are found: the real ones, or a kivsim's."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Union

from ._errors import InvalidArgument
from ._handle import Handle, HandleOwner
from ._library import ContextOptionsStruct, PadInfoStruct, library
from ._capture import Signature
from ._pad import Pad
from ._types import PadInfo
from ._watch import Watcher

PathArgument = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Which = Union[PadInfo, str, None]

# Room for this many pads in the first listing; a second call makes room for more.
_FIRST_ROOM = 16


def _c_path(path: PathArgument | None, what: str) -> bytes | None:
    if path is None:
        return None
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise InvalidArgument(f"{what} contains a NUL byte")
    return encoded


def _c_which(which: Which) -> bytes | None:
    if which is None:
        return None
    if isinstance(which, PadInfo):
        which = which.path
    if not isinstance(which, str):
        raise TypeError(
            'open() takes a PadInfo, a path, a serial, "VID:PID" or None, '
            f"not {type(which).__name__}"
        )
    return _c_path(which, "the pad's name")


class Context(HandleOwner):
    """The pads one process reaches: the real ones, or those of the kivsim serving
    ``simulator`` (a directory), without touching the environment.

    ``simulator``: None follows ``KIV_SIM_DIR`` as the programs do (the real pads when it is
    unset); ``""`` means the real pads. ``openssl_dir``: None loads OpenSSL 3 as the system
    does (or from ``KIV_OPENSSL_DIR``); a folder loads ``libssl.so.3`` and ``libcrypto.so.3``
    from there. OpenSSL is loaded once a process, so a second folder is refused.

    Pads and watchers made from a context stay usable after it is closed.
    """

    def __init__(
        self,
        simulator: PathArgument | None = None,
        openssl_dir: PathArgument | None = None,
    ) -> None:
        lib = library()
        options = ContextOptionsStruct()
        options.size = ctypes.sizeof(options)
        options.simulator_dir = _c_path(simulator, "simulator")
        options.openssl_dir = _c_path(openssl_dir, "openssl_dir")
        made = ctypes.c_void_p()
        status = lib.kiv_context_new(ctypes.byref(options), ctypes.byref(made))
        if status != 0:
            # No context, so no text of its own: the status says what the options lacked.
            raise lib.error(status, None, "kiv_context_new")
        assert made.value is not None
        super().__init__(
            lib,
            Handle(made.value, lib.kiv_context_free, "context"),
            "kiv_context_last_error",
        )
        self._left_out = ""

    def pads(self) -> list[PadInfo]:
        """Every pad present. One that cannot be read (a TLS pad without OpenSSL, one that
        fails its requests) is left out, and :attr:`left_out` says which and why."""
        room = _FIRST_ROOM
        while True:
            listed = (PadInfoStruct * room)()
            listed[0].size = ctypes.sizeof(PadInfoStruct)
            count = ctypes.c_size_t(0)
            self._left_out = self._call(
                "kiv_list_pads", listed, room, ctypes.byref(count), want_text=True
            )
            if count.value <= room:
                return [PadInfo._from_c(listed[i]) for i in range(count.value)]
            room = count.value  # more came than there was room for: again, with room

    @property
    def left_out(self) -> str:
        """The pads the last :meth:`pads` left out and why; ``""`` when it left out none."""
        return self._left_out

    def open(self, which: Which = None) -> Pad:
        """Opens a pad and holds it exclusively: ``which`` is a :class:`PadInfo`, its path, a
        serial, ``"VID:PID"`` or ``"VID:PID:REL"`` in hexadecimal, or None for the first pad
        that is free."""
        name = _c_which(which)
        made = ctypes.c_void_p()
        self._call("kiv_pad_open", name, ctypes.byref(made))
        assert made.value is not None
        return Pad(self._lib, made.value)

    def capture_signature(self, pad: Pad | Which = None, *args: Any, **options: Any) -> Signature:
        """Captures a signature (see :meth:`Pad.capture_signature`) on ``pad``: an open
        :class:`Pad`, or what :meth:`open` takes, opened for the capture and closed after it.
        """
        if isinstance(pad, Pad):
            return pad.capture_signature(*args, **options)
        with self.open(pad) as opened:
            return opened.capture_signature(*args, **options)

    async def capture_signature_async(
        self, pad: Pad | Which = None, *args: Any, **options: Any
    ) -> Signature:
        """The asyncio form of :meth:`capture_signature` (the pad is opened on the loop's
        thread: that takes a moment, not a wait for the signer)."""
        if isinstance(pad, Pad):
            return await pad.capture_signature_async(*args, **options)
        with self.open(pad) as opened:
            return await opened.capture_signature_async(*args, **options)

    def watch(self) -> Watcher:
        """Starts watching pads come and leave."""
        made = ctypes.c_void_p()
        self._call("kiv_monitor_new", ctypes.byref(made))
        assert made.value is not None
        return Watcher(self._lib, made.value)


_default_lock = threading.Lock()
_default: tuple[str | None, Context] | None = None


def default_context() -> Context:
    """The context of the module-level calls: made at first use and again when
    ``KIV_SIM_DIR`` has changed since."""
    global _default
    simulator = os.environ.get("KIV_SIM_DIR")
    with _default_lock:
        if _default is None or _default[0] != simulator:
            previous = _default
            _default = (simulator, Context())
            if previous is not None:
                previous[1].close()
        return _default[1]
