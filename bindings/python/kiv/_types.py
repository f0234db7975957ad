"""The values the package hands out: pads, pen samples, hotplug events."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import NamedTuple

from ._library import PadInfoStruct


class PadKind(enum.Enum):
    """How the pad is reached."""

    HID = 0
    """A HID pad: reports and pictures over HID."""
    COMPOSITE = 1
    """A HID pad with a bulk interface for pictures."""
    TLS = 2
    """A pad reached inside a TLS session on two bulk pipes."""


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


def _kind(value: int) -> PadKind | int:
    try:
        return PadKind(value)
    except ValueError:  # a kind a newer library knows
        return value


@dataclass(frozen=True, slots=True)
class PadInfo:
    """One pad as listed or opened.

    For a pad another program held when it was listed (``busy``), only ``path``, ``kind`` and
    the USB ids are known; the other fields are empty or 0.
    """

    path: str
    """What :func:`kiv.open` takes to open exactly this pad."""
    kind: PadKind | int
    vendor_id: int
    product_id: int
    release: int
    model: str
    """As the pad names itself, non-printable bytes as ``?``."""
    firmware: str
    """As rollcall prints it: ``1.0a``, ``2.05.3``."""
    serial: str
    """``""`` when the pad has none."""
    uid: int
    screen_width: int
    screen_height: int
    tablet_max_x: int
    tablet_max_y: int
    max_pressure: int
    resolution: int
    """Tablet units per inch; 0 when unknown."""
    report_rate: int
    """Pen reports per second."""
    colour: bool
    busy: bool

    @property
    def usb_id(self) -> str:
        """``"VID:PID:REL"`` in hexadecimal, as rollcall prints it (:func:`kiv.open` takes it)."""
        return f"{self.vendor_id:04x}:{self.product_id:04x}:{self.release:04x}"

    @property
    def screen_size(self) -> tuple[int, int]:
        """Width and height in pixels."""
        return (self.screen_width, self.screen_height)

    @property
    def tablet_size(self) -> tuple[int, int]:
        """The largest X and Y in tablet units."""
        return (self.tablet_max_x, self.tablet_max_y)

    @classmethod
    def _from_c(cls, info: PadInfoStruct) -> PadInfo:
        return cls(
            path=_text(info.path),
            kind=_kind(info.kind),
            vendor_id=info.vendor_id,
            product_id=info.product_id,
            release=info.release,
            model=_text(info.model),
            firmware=_text(info.firmware),
            serial=_text(info.serial),
            uid=info.uid,
            screen_width=info.screen_width,
            screen_height=info.screen_height,
            tablet_max_x=info.tablet_max_x,
            tablet_max_y=info.tablet_max_y,
            max_pressure=info.max_pressure,
            resolution=info.resolution,
            report_rate=info.report_rate,
            colour=bool(info.colour),
            busy=bool(info.busy),
        )


class PenSample(NamedTuple):
    """One pen sample, in one form whatever the pad's report kind."""

    host_time_us: int
    """CLOCK_MONOTONIC (``time.monotonic_ns() // 1000``) when the report arrived."""
    x: int
    """Tablet units, 0..max_x."""
    y: int
    pressure: int
    """0..max_pressure."""
    pad_time: int | None
    """The pad's 16-bit millisecond count, None when the pad sends none."""
    sequence: int | None
    """The report's sequence number, None when the pad sends none."""
    max_x: int
    max_y: int
    max_pressure: int
    switches: int
    """The pen's switch bits; bit 0 is the tip."""
    in_range: bool
    touching: bool


class Hotplug(enum.Enum):
    """What happened to a pad."""

    ARRIVED = 1
    LEFT = 2


class HotplugEvent(NamedTuple):
    """A pad came or left. The pad is not opened to read more than its path, kind and ids."""

    what: Hotplug
    path: str
    kind: PadKind | int
    vendor_id: int
    product_id: int
    release: int
