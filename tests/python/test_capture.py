"""Signature capture against kivsim's signer: the signature and its forms, how a capture ends
otherwise, the host's own presses, callbacks, Ctrl+C and asyncio."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from collections.abc import Iterator
from pathlib import Path

import pytest

from conftest import PACKAGE_DIR, Kivsim, pixel

import kiv

SOURCE = PACKAGE_DIR.parents[1]
LOOP = str(SOURCE / "sim" / "traces" / "loop.hid.txt")
REST = str(SOURCE / "sim" / "traces" / "rest.hid.txt")
SCHEMA = SOURCE / "docs" / "signature.schema.json"
# The prompt's buttons on the mono pad's 320x200 screen.
TAP = {"cancel": "56,175", "clear": "160,175", "ok": "264,175"}
# Generous: under the sanitizers on a loaded machine the prompt takes a while.
SHOWN_MS = 60000
MONO = "kivsim/mono/hid"


def steps(*played: str) -> list[str]:
    """kivsim's signer steps: trace files and the names of buttons to tap."""
    words: list[str] = []
    for step in played:
        words += ["then"] if words else []
        words += ["tap", TAP[step]] if step in TAP else [step]
    return words


@pytest.fixture
def mono(make_kivsim) -> Kivsim:
    sim = make_kivsim("mono")
    # Without a signer the pad's looping trace would write on the prompt at once.
    sim.ctl("sign", "mono", "pause", "1")
    return sim


@pytest.fixture
def pad(mono: Kivsim) -> Iterator[kiv.Pad]:
    with kiv.Context(simulator=mono.directory) as context, context.open(MONO) as opened:
        yield opened


def sign_when_shown(sim: Kivsim, *played: str) -> threading.Thread:
    """The signer, on a thread: once the prompt is on the pad, plays ``played``."""

    def play() -> None:
        sim.wait("log mono: image shown", SHOWN_MS)
        sim.ctl("sign", "mono", *steps(*played))

    signer = threading.Thread(target=play, daemon=True)
    signer.start()
    return signer


def press_when_shown(capture: kiv.Capture, button: str) -> None:
    """Presses for the host once the prompt is on the pad (before, the press is refused)."""
    until = time.monotonic() + SHOWN_MS / 1000
    while True:
        try:
            capture.press(button)
            return
        except kiv.NotStarted:
            assert time.monotonic() < until, "the prompt never came on the pad"
            time.sleep(0.05)


def assert_cleared(sim: Kivsim) -> None:
    screen = sim.screen("mono")
    for x, y in ((5, 5), (160, 100), (264, 175), (56, 175)):
        assert pixel(screen, x, y) == (
            255,
            255,
            255,
        ), f"the screen is not cleared at {x},{y}"


def test_ok_gives_the_samples_and_every_form(pad: kiv.Pad, mono: Kivsim, tmp_path: Path) -> None:
    buttons: list[tuple[kiv.Button, bool, bool]] = []
    sign_when_shown(mono, LOOP, "ok")
    with pad.capture_signature(
        prompt="Sign the lease",
        document_sha256="ab" * 32,
        on_button=lambda *pressed: buttons.append(pressed),
    ) as signature:
        assert buttons == [(kiv.Button.OK, False, True)]
        samples = signature.samples
        assert samples and all(isinstance(s, kiv.SignatureSample) for s in samples)
        assert samples[0].t_ms == 0 and samples[0].stroke == 0
        assert all(a.t_ms <= b.t_ms for a, b in zip(samples, samples[1:]))
        assert signature.strokes >= 1 and samples[0].pen.touching
        with pytest.raises(AttributeError):
            samples[0].t_ms = 1.0  # type: ignore[misc]

        record = json.loads(signature.json())
        import jsonschema

        jsonschema.Draft202012Validator(json.loads(SCHEMA.read_text())).validate(record)
        assert record["program"]["name"] == "libkiv"
        assert record["document"]["sha256"] == "ab" * 32
        assert record["capture"]["prompt"] == "Sign the lease"
        assert len(record["samples"]) == len(samples)
        assert (signature.start_time, signature.end_time) == (
            record["startTime"],
            record["endTime"],
        )
        assert signature.pad == pad.info

        forms = {
            "s.svg": signature.svg().encode(),
            "s.png": signature.png(),
            "s.json": signature.json().encode(),
            "s.inkml": signature.inkml().encode(),
        }
        assert forms["s.png"].startswith(b"\x89PNG\r\n\x1a\n")
        assert ElementTree.fromstring(forms["s.svg"]).tag.endswith("svg")
        assert ElementTree.fromstring(forms["s.inkml"]).tag.endswith("ink")
        for name, encoded in forms.items():
            signature.save(tmp_path / name)  # the format from the suffix
            saved = tmp_path / name
            assert stat.S_IMODE(saved.stat().st_mode) == 0o600, name
            if name != "s.json":  # the record's integrity value is made anew
                assert saved.read_bytes() == encoded, name
        signature.save(tmp_path / "named", format="svg")
        assert (tmp_path / "named").read_bytes() == forms["s.svg"]
    with pytest.raises(kiv.Closed):
        signature.svg()
    assert_cleared(mono)


def ink(signature: kiv.Signature) -> list[tuple[int, int, int]]:
    return [(s.stroke, s.pen.x, s.pen.y) for s in signature.samples if s.stroke >= 0]


def test_clear_forgets_the_ink_before_it(pad: kiv.Pad, mono: Kivsim, make_kivsim) -> None:
    buttons: list[tuple[kiv.Button, bool, bool]] = []
    sign_when_shown(mono, LOOP, "clear", REST, "ok")
    with pad.capture_signature(on_button=lambda *pressed: buttons.append(pressed)) as cleared:
        assert buttons == [
            (kiv.Button.CLEAR, False, True),
            (kiv.Button.OK, False, True),
        ]
        assert json.loads(cleared.json())["capture"]["clears"] == 1
    # What the second trace alone signs, on a pad of its own.
    other = make_kivsim("mono")
    other.ctl("sign", "mono", "pause", "1")
    sign_when_shown(other, REST, "ok")
    with kiv.Context(simulator=other.directory) as context:
        with context.capture_signature(MONO) as alone:
            assert ink(cleared) == ink(alone) != []


@pytest.mark.parametrize(
    ("how", "raised", "text"),
    [
        ("cancel", kiv.Cancelled, "the signature capture was cancelled"),
        ("timeout", kiv.CaptureTimedOut, "reached its time limit of 1.5 s without OK"),
        ("unplug", kiv.Removed, "kiv_capture_wait"),
    ],
)
def test_a_capture_ends_without_a_signature(
    pad: kiv.Pad, mono: Kivsim, how: str, raised: type, text: str
) -> None:
    options: dict = {"timeout": 1.5} if how == "timeout" else {}
    if how == "cancel":
        sign_when_shown(mono, LOOP, "cancel")
    elif how == "unplug":

        def unplug() -> None:
            mono.wait("log mono: image shown", SHOWN_MS)
            mono.ctl("unplug", "mono")

        threading.Thread(target=unplug, daemon=True).start()
    with pytest.raises(raised) as ended:
        pad.capture_signature(**options)
    assert text in str(ended.value) and str(ended.value)
    if how == "timeout":
        assert isinstance(ended.value, kiv.Timeout)
    if how != "unplug":
        assert_cleared(mono)
        pad.clear()  # the pad is free again


def test_the_host_presses_for_the_signer(pad: kiv.Pad, mono: Kivsim) -> None:
    inked = threading.Event()
    buttons: list[tuple[kiv.Button, bool, bool]] = []

    def sample(s: kiv.SignatureSample) -> None:
        if s.stroke >= 0:
            inked.set()

    with pad.capture(on_sample=sample, on_button=lambda *b: buttons.append(b)) as capture:
        assert not capture.done()
        with pytest.raises(kiv.Busy):
            pad.clear()
        press_when_shown(capture, "ok")  # no ink yet: not taken
        sign_when_shown(mono, LOOP)

        def press() -> None:
            inked.wait(SHOWN_MS / 1000)
            capture.press(kiv.Button.OK)

        threading.Thread(target=press, daemon=True).start()
        signature = capture.result(SHOWN_MS / 1000)
        assert capture.done() and capture.result() is signature
        assert buttons[0] == (kiv.Button.OK, True, False)
        assert buttons[-1] == (kiv.Button.OK, True, True)
        assert signature.samples
    assert_cleared(mono)


def test_result_times_out_while_the_capture_runs_on(pad: kiv.Pad, mono: Kivsim) -> None:
    with pad.capture() as capture:
        with pytest.raises(kiv.Timeout) as waited:
            capture.result(0.3)
        assert not isinstance(waited.value, kiv.CaptureTimedOut)
        assert not capture.done()
        press_when_shown(capture, "cancel")
        with pytest.raises(kiv.Cancelled):
            capture.result(SHOWN_MS / 1000)


def test_a_failing_callback_ends_the_capture_and_is_raised(pad: kiv.Pad, mono: Kivsim) -> None:
    def sample(_s: kiv.SignatureSample) -> None:
        raise RuntimeError("the host's store is full")

    sign_when_shown(mono, LOOP)  # no OK: the failure alone ends the capture
    with pad.capture(on_sample=sample) as capture:
        with pytest.raises(RuntimeError, match="the host's store is full"):
            capture.result(SHOWN_MS / 1000)
    assert_cleared(mono)
    pad.clear()


@pytest.mark.parametrize(
    ("options", "raised", "text"),
    [
        ({"timeout": -1}, ValueError, "timeout"),
        ({"timeout": 0}, ValueError, "timeout"),
        ({"document": "a", "document_sha256": "ab" * 32}, ValueError, "not both"),
        ({"document_sha256": "xyz"}, kiv.InvalidArgument, "kiv_capture_start"),
        ({"document": "/nonexistent/lease.pdf"}, kiv.KivError, "lease.pdf"),
        ({"prompt": "a\0b"}, kiv.InvalidArgument, "NUL"),
        ({"prompt": b"bytes"}, TypeError, "prompt"),
        ({"on_sample": 5}, TypeError, "on_sample"),
        ({"colour": "red"}, TypeError, "colour"),
    ],
)
def test_bad_arguments_are_refused_before_the_prompt(
    pad: kiv.Pad, mono: Kivsim, options: dict, raised: type, text: str
) -> None:
    with pytest.raises(raised, match=text):
        pad.capture(**options)
    pad.clear()  # no capture was left running


def test_bad_presses_and_formats(pad: kiv.Pad, mono: Kivsim, tmp_path: Path) -> None:
    with pad.capture() as capture:
        with pytest.raises(ValueError, match="maybe"):
            capture.press("maybe")
        with pytest.raises(TypeError):
            capture.press(1.5)  # type: ignore[arg-type]
        with pytest.raises(kiv.Busy, match="under way"):
            pad.capture()
    sign_when_shown(mono, LOOP, "ok")
    with pad.capture_signature() as signature:
        with pytest.raises(ValueError, match="suffix"):
            signature.save(tmp_path / "s.txt")
        with pytest.raises(ValueError, match="format"):
            signature.save(tmp_path / "s.svg", format="bmp")
        with pytest.raises(kiv.KivError, match="kiv_capture_save"):
            signature.save(tmp_path / "missing" / "s.svg")
    assert not list(tmp_path.iterdir())


def test_the_module_call_opens_the_pad_and_closes_it(mono: Kivsim, monkeypatch) -> None:
    monkeypatch.setenv("KIV_SIM_DIR", str(mono.directory))
    sign_when_shown(mono, LOOP, "ok")
    with kiv.capture_signature(MONO, prompt="Sign here") as signature:
        assert signature.svg().startswith("<?xml")
    mono.wait("closed mono")


def test_asyncio_captures_and_a_cancelled_task_ends_the_capture(pad: kiv.Pad, mono: Kivsim) -> None:
    async def signed() -> kiv.Signature:
        sign_when_shown(mono, LOOP, "ok")
        return await pad.capture_signature_async()

    with asyncio.run(signed()) as signature:
        assert signature.samples

    async def abandoned() -> None:
        task = asyncio.ensure_future(pad.capture_signature_async())
        await asyncio.sleep(0.5)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    started = time.monotonic()
    asyncio.run(abandoned())
    assert time.monotonic() - started < 10
    pad.clear()  # the capture ended: the pad is free again


def test_ctrl_c_ends_a_capture_promptly(mono: Kivsim) -> None:
    code = (
        "import kiv, sys\n"
        f"ctx = kiv.Context(simulator={str(mono.directory)!r})\n"
        "try:\n"
        f"    ctx.capture_signature({MONO!r})\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "    sys.exit(3)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code],
        env=dict(os.environ, PYTHONPATH=str(PACKAGE_DIR)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        mono.wait("log mono: image shown", SHOWN_MS)
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - started
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (3, "interrupted\n", "")
    assert elapsed < 5, f"Ctrl+C took {elapsed:.1f} s"
    mono.wait("closed mono")
    assert_cleared(mono)
