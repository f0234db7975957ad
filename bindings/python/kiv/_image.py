"""What ``Pad.show`` takes: a file, encoded bytes, or a Pillow image (Pillow is optional and
never imported here: an object can only be a Pillow image once Pillow is loaded)."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from typing import Any, Union

Picture = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, Any]


@dataclass(frozen=True)
class FilePicture:
    path: bytes


@dataclass(frozen=True)
class EncodedPicture:
    data: bytes


@dataclass(frozen=True)
class RgbaPicture:
    pixels: bytes
    width: int
    height: int


def _pillow_image(image: object) -> RgbaPicture | None:
    pillow = sys.modules.get("PIL.Image")
    if pillow is None or not isinstance(image, pillow.Image):
        return None
    rgba = image if image.mode == "RGBA" else image.convert("RGBA")
    return RgbaPicture(rgba.tobytes(), rgba.width, rgba.height)


def picture(image: object) -> FilePicture | EncodedPicture | RgbaPicture:
    """The form ``image`` is sent in; TypeError for anything else."""
    if isinstance(image, (str, os.PathLike)):
        path = os.fsencode(image)
        if b"\0" in path:
            raise ValueError("show(): the path contains a NUL byte")
        return FilePicture(path)
    if isinstance(image, bytes):
        return EncodedPicture(image)
    if isinstance(image, (bytearray, memoryview)):
        return EncodedPicture(bytes(image))
    pillow = _pillow_image(image)
    if pillow is not None:
        return pillow
    raise TypeError(
        "show() takes a file path, the bytes of an encoded picture (PNG, JPEG, ...) or a "
        f"Pillow image, not {type(image).__name__}"
    )
