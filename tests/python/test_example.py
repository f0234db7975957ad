"""The README's example, run as written against kivsim."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time

from conftest import PACKAGE_DIR, Kivsim

SOURCE = PACKAGE_DIR.parents[1]
EXAMPLE = SOURCE / "examples" / "python" / "pen_and_picture.py"
PICTURE = SOURCE / "utilities" / "padcast" / "demo" / "landscape.png"


def run(sim: Kivsim, *arguments: str) -> subprocess.CompletedProcess:
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR), KIV_SIM_DIR=str(sim.directory))
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *arguments],
        env=environment,
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_the_example_lists_shows_and_prints_samples(make_kivsim) -> None:
    sim = make_kivsim("mono", "colour")
    done = run(sim, str(PICTURE), "5")
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[:3] == [
        "2b7a:00a1:0100 HID KIV-M320 firmware 1.0a",
        "2b7a:00a5:0203 COMPOSITE KIV-C800 firmware 1.10.7",
        f"showing {PICTURE} on KIV-M320",
    ]
    assert len(lines) == 8
    for line in lines[3:]:
        assert re.fullmatch(r"x \d+ y \d+ pressure \d+ touching (True|False)", line), line
    assert sim.pads()["mono"]["shows"] != "white"


def test_the_example_names_the_failure_without_a_pad(make_kivsim) -> None:
    sim = make_kivsim("mono")
    sim.ctl("unplug", "mono")
    sim.wait("absent mono")
    done = run(sim, str(PICTURE))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "kiv_pad_open: no pad is present\n"


def test_the_readme_shows_the_example_as_it_stands() -> None:
    readme = (SOURCE / "README.md").read_text()
    block = readme.split("```python\n", 1)[1].split("```\n", 1)[0]
    source = EXAMPLE.read_text()
    assert block == source[source.index("import sys") :]


def test_the_example_captures_a_signature_to_svg(make_kivsim, tmp_path) -> None:
    sim = make_kivsim("mono")
    saved = tmp_path / "signature.svg"
    environment = dict(os.environ, PYTHONPATH=str(PACKAGE_DIR), KIV_SIM_DIR=str(sim.directory))
    example = subprocess.Popen(
        [sys.executable, str(EXAMPLE), str(PICTURE), "3", str(saved)],
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # The picture is the pad's first image, the prompt its second: then the signer signs.
        log = sim.directory.parent / "kivsim.log"
        until = time.monotonic() + 60
        while log.read_text().count("mono: image shown") < 2:
            assert example.poll() is None and time.monotonic() < until, "no prompt came"
            time.sleep(0.1)
        sim.ctl(
            "sign",
            "mono",
            str(SOURCE / "sim" / "traces" / "loop.hid.txt"),
            "then",
            "tap",
            "264,175",
        )
        out, err = example.communicate(timeout=60)
    finally:
        if example.poll() is None:
            example.kill()
            example.wait()
    assert (example.returncode, err) == (0, "")
    lines = out.splitlines()
    assert lines[1] == f"showing {PICTURE} on KIV-M320"
    assert lines[5] == "waiting for a signature"
    assert re.fullmatch(rf"\d+ samples signed, saved to {re.escape(str(saved))}", lines[6])
    assert len(lines) == 7
    assert saved.read_text().startswith("<?xml") and "<svg" in saved.read_text()
    assert saved.stat().st_mode & 0o777 == 0o600
