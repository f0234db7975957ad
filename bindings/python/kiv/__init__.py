"""Orvane Kiv signature pads from Python, over the pad library's C interface (libkiv).

    import kiv

    for pad in kiv.pads():
        print(pad.usb_id, pad.model, pad.firmware)
    with kiv.open() as pad:                      # the first free pad
        pad.show("welcome.png")
        for sample in pad.pen_samples(timeout=5):
            print(sample.x, sample.y, sample.pressure)

The module-level calls use a context that follows ``KIV_SIM_DIR`` as the programs do;
:class:`Context` reaches a given kivsim (or the real pads) without touching the environment.
The package binds libkiv with ctypes: it needs Python 3.11 and libkiv, nothing compiled, and
Pillow only to show Pillow images. ``KIV_LIBRARY`` names another libkiv file to load.
"""

from __future__ import annotations

from typing import Any

from ._capture import Button, Capture, Format, Signature, SignatureSample
from ._context import Context, Which, default_context
from ._errors import (
    AccessDenied,
    BadImage,
    Busy,
    Cancelled,
    CaptureTimedOut,
    Closed,
    InternalError,
    InvalidArgument,
    IoFailure,
    KivError,
    LibraryNotFound,
    NoMemory,
    NoPad,
    NotStarted,
    ProtocolFailure,
    Refused,
    Removed,
    Status,
    TlsUnavailable,
    Timeout,
    Unsupported,
)
from ._library import library as _library
from ._pad import Pad
from ._types import Hotplug, HotplugEvent, PadInfo, PadKind, PenSample
from ._watch import Watcher

__all__ = [
    "AccessDenied",
    "BadImage",
    "Busy",
    "Button",
    "Cancelled",
    "Capture",
    "CaptureTimedOut",
    "Closed",
    "Context",
    "Format",
    "Hotplug",
    "HotplugEvent",
    "InternalError",
    "InvalidArgument",
    "IoFailure",
    "KivError",
    "LibraryNotFound",
    "NoMemory",
    "NoPad",
    "NotStarted",
    "Pad",
    "PadInfo",
    "PadKind",
    "PenSample",
    "ProtocolFailure",
    "Refused",
    "Removed",
    "Signature",
    "SignatureSample",
    "Status",
    "Timeout",
    "TlsUnavailable",
    "Unsupported",
    "Watcher",
    "capture_signature",
    "capture_signature_async",
    "library_version",
    "open",
    "pads",
    "watch",
]


def pads() -> list[PadInfo]:
    """Every pad present (see :meth:`Context.pads`)."""
    return default_context().pads()


def open(which: Which = None) -> Pad:  # noqa: A001 (kiv.open, as io.open and os.open)
    """Opens a pad: a :class:`PadInfo`, its path, a serial, ``"VID:PID"``, or None for the
    first free pad (see :meth:`Context.open`)."""
    return default_context().open(which)


def watch() -> Watcher:
    """Starts watching pads come and leave (see :class:`Watcher`)."""
    return default_context().watch()


def library_version() -> str:
    """The version of the libkiv loaded, ``"2.0.0"``."""
    return str(_library().version)


def capture_signature(pad: Pad | Which = None, *args: Any, **options: Any) -> Signature:
    """Captures a signature on ``pad`` (an open :class:`Pad`, or what :func:`open` takes; None:
    the first free pad): the prompt with OK, Clear and Cancel, the signer's ink until OK. The
    options and what it raises: :meth:`Pad.capture_signature`.

        with kiv.capture_signature(prompt="Please sign the lease", timeout=120) as signature:
            signature.save("lease-signature.svg")
    """
    return default_context().capture_signature(pad, *args, **options)


async def capture_signature_async(pad: Pad | Which = None, *args: Any, **options: Any) -> Signature:
    """The asyncio form of :func:`capture_signature`; cancelling the task ends the capture."""
    return await default_context().capture_signature_async(pad, *args, **options)
