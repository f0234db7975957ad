"""Fixtures: kivsim processes started for a test, a small PNG writer and reader (so that the
screens are checked without Pillow), and Python child processes running the package.

The build tree hands over two paths: KIVSIM (the kivsim program) and KIV_LIBRARY (libkiv).
"""

from __future__ import annotations

import json
import os
import selectors
import struct
import subprocess
import sys
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

PACKAGE_DIR = Path(__file__).resolve().parents[2] / "bindings" / "python"
KIVSIM = os.environ.get("KIVSIM", "")
# kivsim carries its own sanitizer runtime where the interpreter is given one to preload.
KIVSIM_ENV = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


class Kivsim:
    """A kivsim playing ``pads`` on a private directory under ``root``, stopped by ``stop``."""

    def __init__(self, root: Path, pads: tuple[str, ...]) -> None:
        if not KIVSIM:
            pytest.fail("KIVSIM does not name the kivsim program")
        self.directory = root / "sim"
        arguments = [KIVSIM, "--dir", str(self.directory)]
        for pad in pads:
            arguments += ["--pad", pad]
        self._log = root / "kivsim.log"
        with open(self._log, "wb") as log:
            self.process = subprocess.Popen(
                arguments, stdout=subprocess.PIPE, stderr=log, env=KIVSIM_ENV
            )
        assert self.process.stdout is not None
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            ready = selector.select(timeout=30)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("ready "):
            self.stop()
            pytest.fail(f"kivsim did not get ready: {self._log.read_text()}")

    def ctl(self, *words: str) -> str:
        done = subprocess.run(
            [KIVSIM, "ctl", str(self.directory), *words],
            capture_output=True,
            timeout=60,
            env=KIVSIM_ENV,
        )
        if done.returncode != 0:
            raise AssertionError(f"kivsim ctl {' '.join(words)}: {done.stderr.decode()}")
        return done.stdout.decode()

    def wait(self, condition: str, ms: int = 10000) -> None:
        """Until kivsim says ``condition`` holds ("closed mono", "absent mono", ...)."""
        self.ctl("wait", *condition.split(), str(ms))

    def pads(self) -> dict[str, dict]:
        return {pad["name"]: pad for pad in json.loads(self.ctl("list", "--json"))}

    def screen(self, pad: str) -> Path:
        return self.directory / pad / "screen.png"

    def hold(self, path: str) -> subprocess.Popen:
        """Another process holding the pad open exclusively, until it is killed."""
        holder = subprocess.Popen(
            [KIVSIM, "hold", str(self.directory), path, "exclusive"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=KIVSIM_ENV,
        )
        assert holder.stdout is not None
        assert holder.stdout.readline().strip() == b"held"
        return holder

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


@pytest.fixture
def make_kivsim(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Callable[..., Kivsim]]:
    """``make_kivsim("mono", "colour,name=c2")``: a kivsim with those pads."""
    started: list[Kivsim] = []

    def make(*pads: str) -> Kivsim:
        sim = Kivsim(tmp_path_factory.mktemp("kivsim"), pads)
        started.append(sim)
        return sim

    yield make
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(make_kivsim: Callable[..., Kivsim]) -> Kivsim:
    """A monochrome HID pad and a colour composite one."""
    return make_kivsim("mono", "colour")


@pytest.fixture
def ctx(sim: Kivsim) -> Iterator:
    import kiv

    with kiv.Context(simulator=sim.directory) as context:
        yield context


def png(width: int, height: int, rgb: tuple[int, int, int]) -> bytes:
    """A PNG of one colour."""
    row = b"\0" + bytes(rgb) * width

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(row * height))
        + chunk(b"IEND", b"")
    )


def pixel(path: Path, x: int, y: int) -> tuple[int, int, int]:
    """A pixel of an 8-bit RGB PNG, as kivsim writes the screens."""
    data = path.read_bytes()
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (depth, colour) == (8, 2), f"{path}: not 8-bit RGB"
    compressed = b""
    offset = 8
    while offset < len(data):
        (length,) = struct.unpack(">I", data[offset : offset + 4])
        if data[offset + 4 : offset + 8] == b"IDAT":
            compressed += data[offset + 8 : offset + 8 + length]
        offset += 12 + length
    raw = zlib.decompress(compressed)
    stride = 3 * width
    previous = bytearray(stride)
    for row in range(y + 1):
        line = raw[row * (stride + 1) : (row + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for i in range(stride):
            left = current[i - 3] if i >= 3 else 0
            up = previous[i]
            corner = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                current[i] = (current[i] + left) & 0xFF
            elif kind == 2:
                current[i] = (current[i] + up) & 0xFF
            elif kind == 3:
                current[i] = (current[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                nearest = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                current[i] = (current[i] + nearest) & 0xFF
        previous = current
    return tuple(previous[3 * x : 3 * x + 3])  # type: ignore[return-value]


def run_python(
    code: str, env: dict[str, str] | None = None, timeout: float = 60
) -> subprocess.CompletedProcess:
    """``code`` in a fresh interpreter that imports the package from the source tree."""
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR))
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", code],
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
