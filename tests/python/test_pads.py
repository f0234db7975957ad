"""Listing and opening pads, the contexts, the errors and finding libkiv."""

from __future__ import annotations

import gc
import os
from pathlib import Path

import kiv
import pytest
from conftest import Kivsim, run_python


def test_lists_every_kind_of_pad_with_its_facts(make_kivsim) -> None:
    sim = make_kivsim("mono", "colour", "tls")
    with kiv.Context(simulator=sim.directory) as ctx:
        pads = {pad.product_id: pad for pad in ctx.pads()}
    assert ctx.left_out == ""
    expected = {
        0xA1: (kiv.PadKind.HID, (320, 200), False, "kivsim/mono/hid", "KIV-M320", "1.0a"),
        0xA5: (kiv.PadKind.COMPOSITE, (800, 480), True, "kivsim/colour/hid", "KIV-C800", "1.10.7"),
        0xA9: (kiv.PadKind.TLS, (800, 480), True, "kivsim/tls/tls", "KIV-T800", "3.02.7"),
    }
    assert set(pads) == set(expected)
    for product, (kind, screen, colour, path, model, firmware) in expected.items():
        pad = pads[product]
        assert (pad.kind, pad.screen_size, pad.colour, pad.path) == (kind, screen, colour, path)
        assert (pad.model, pad.firmware, pad.vendor_id, pad.busy) == (
            model,
            firmware,
            0x2B7A,
            False,
        )
        assert pad.tablet_max_x > 0 and pad.tablet_max_y > 0 and pad.max_pressure > 0
        assert pad.serial and pad.usb_id.startswith(f"2b7a:{product:04x}:")


@pytest.mark.parametrize(
    "which", ["info", "path", "serial", "2b7a:00a5", "2B7A:00A5", "usb_id", "first free"]
)
def test_opens_a_pad_by_each_of_its_names_and_holds_it(ctx, sim: Kivsim, which: str) -> None:
    colour = next(pad for pad in ctx.pads() if pad.product_id == 0xA5)
    names = {"info": colour, "path": colour.path, "serial": colour.serial, "usb_id": colour.usb_id}
    if which == "first free":
        mono = ctx.open("2b7a:00a1")  # held, so the first free pad is the colour one
        name = None
    else:
        mono = None
        name = names.get(which, which)
    with ctx.open(name) as pad:
        assert pad.info == colour
        assert sim.pads()["colour"]["hidOpens"] == 1
        with pytest.raises(kiv.Busy) as busy:
            ctx.open(colour.path)
        assert busy.value.status == kiv.Status.BUSY
        assert str(busy.value).startswith("kiv_pad_open: ")
    sim.wait("closed colour")
    if mono is not None:
        mono.close()
    with ctx.open(colour.path):  # free again
        pass


def test_a_pad_another_program_holds_is_busy_and_listed_as_busy(ctx, sim: Kivsim) -> None:
    holder = sim.hold("kivsim/mono/hid")
    try:
        with pytest.raises(kiv.Busy, match="kiv_pad_open"):
            ctx.open("kivsim/mono/hid")
        mono = next(pad for pad in ctx.pads() if pad.path == "kivsim/mono/hid")
        # Only what needs no open: path, kind, ids.
        assert (mono.busy, mono.kind, mono.product_id, mono.model) == (
            True,
            kiv.PadKind.HID,
            0xA1,
            "",
        )
        with ctx.open() as first_free:
            assert first_free.info.product_id == 0xA5
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize(
    "which, error, text",
    [
        ("ffff:0001", kiv.NoPad, 'kiv_pad_open: no pad is "ffff:0001"'),
        ("/no/such/pad", kiv.NoPad, "kiv_pad_open: no pad"),
        ("not an id", kiv.NoPad, "kiv_pad_open: no pad"),
    ],
)
def test_a_pad_that_is_not_there_is_no_pad(ctx, which: str, error: type, text: str) -> None:
    with pytest.raises(error) as raised:
        ctx.open(which)
    assert str(raised.value).startswith(text)
    assert raised.value.status == kiv.Status.NO_PAD


def test_no_pad_at_all_and_a_pad_that_left(ctx, sim: Kivsim) -> None:
    paths = [pad.path for pad in ctx.pads()]
    sim.ctl("unplug", "mono")
    sim.ctl("unplug", "colour")
    sim.wait("absent colour")
    assert ctx.pads() == []
    with pytest.raises(kiv.NoPad, match="kiv_pad_open: no pad is present"):
        ctx.open()
    # A path this context listed, gone since.
    with pytest.raises(kiv.Removed, match="has left"):
        ctx.open(paths[0])


def test_bad_arguments_are_refused_before_or_by_the_library(ctx) -> None:
    with pytest.raises(TypeError, match="not int"):
        ctx.open(42)  # type: ignore[arg-type]
    with pytest.raises(kiv.InvalidArgument, match="NUL"):
        ctx.open("kivsim/mono\0/hid")
    with pytest.raises(ValueError, match="NUL"):  # InvalidArgument is a ValueError too
        kiv.Context(simulator="sim\0dir")
    with ctx.open("2b7a:00a1") as pad:
        with pytest.raises(TypeError, match="Pillow image, not int"):
            pad.show(7)  # type: ignore[arg-type]
        with pytest.raises(ValueError, match="NUL"):
            pad.show("picture\0.png")
        with pytest.raises(kiv.InvalidArgument, match="kiv_pad_start_pen: .*1048576"):
            next(pad.pen_samples(queue_size=1 << 21))
        with pytest.raises(ValueError, match="queue_size"):
            next(pad.pen_samples(queue_size=-1))
        with pytest.raises(ValueError, match="timeout"):
            next(pad.pen_samples(timeout=-1))
        # The refused starts left pen data free for the next.
        assert next(pad.pen_samples(timeout=10)).max_x == pad.info.tablet_max_x
    with pytest.raises(kiv.Closed, match="pad is closed"):
        pad.clear()
    with pytest.raises(kiv.Closed):
        next(pad.pen_samples())
    ctx.close()
    with pytest.raises(kiv.Closed, match="context is closed"):
        ctx.pads()


def test_pads_and_watchers_outlive_their_context(sim: Kivsim) -> None:
    ctx = kiv.Context(simulator=sim.directory)
    pad = ctx.open("2b7a:00a1")
    watcher = ctx.watch()
    ctx.close()
    pad.clear()
    sim.ctl("unplug", "colour")
    assert watcher.wait(timeout=10).what == kiv.Hotplug.LEFT
    pad.close()
    watcher.close()


def test_a_pad_is_released_when_collected_and_at_exit(ctx, sim: Kivsim) -> None:
    ctx.open("2b7a:00a1").clear()  # the Pad is garbage straight away
    gc.collect()
    sim.wait("closed mono")
    done = run_python(
        "import kiv, sys\n"
        f"pad = kiv.Context(simulator={str(sim.directory)!r}).open('2b7a:00a5')\n"
        "samples = pad.pen_samples()\n"
        "next(samples)\n"
        "print('open', flush=True)\n"
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "open\n", "")
    sim.wait("closed colour")


def test_module_calls_follow_KIV_SIM_DIR(make_kivsim, monkeypatch: pytest.MonkeyPatch) -> None:
    first = make_kivsim("mono")
    second = make_kivsim("colour")
    monkeypatch.setenv("KIV_SIM_DIR", str(first.directory))
    assert [pad.product_id for pad in kiv.pads()] == [0xA1]
    monkeypatch.setenv("KIV_SIM_DIR", str(second.directory))
    assert [pad.product_id for pad in kiv.pads()] == [0xA5]
    with kiv.open() as pad, kiv.watch() as watcher:
        assert pad.info.product_id == 0xA5
        second.ctl("unplug", "colour")
        assert watcher.wait(timeout=10).product_id == 0xA5


def test_without_openssl_the_tls_pad_is_left_out_and_named(make_kivsim, tmp_path: Path) -> None:
    sim = make_kivsim("mono", "tls")
    empty = tmp_path / "no-openssl"
    empty.mkdir()
    # OpenSSL is loaded once a process, so this runs in a fresh one.
    done = run_python(
        "import kiv\n"
        f"ctx = kiv.Context(simulator={str(sim.directory)!r}, openssl_dir={str(empty)!r})\n"
        "print([pad.path for pad in ctx.pads()])\n"
        "print(ctx.left_out)\n"
        "try:\n"
        "    ctx.open('kivsim/tls/tls')\n"
        "except kiv.TlsUnavailable as error:\n"
        "    print(type(error).__name__, error.status.name, error)\n"
        "print(ctx.open().info.path)\n"
        "try:\n"
        f"    kiv.Context(simulator={str(sim.directory)!r}, openssl_dir='/elsewhere')\n"
        "except kiv.InvalidArgument as error:\n"
        "    print(error)\n"
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "['kivsim/mono/hid']"
    assert lines[1].startswith("kiv_list_pads: left out kivsim/tls/tls: ") and "OpenSSL" in lines[1]
    assert lines[2].startswith("TlsUnavailable TLS_UNAVAILABLE kiv_pad_open: ")
    assert lines[3] == "kivsim/mono/hid"
    assert lines[4].startswith("kiv_context_new: ")


@pytest.mark.parametrize(
    "library, text",
    [
        ("/no/such/libkiv.so.2", "KIV_LIBRARY=/no/such/libkiv.so.2: "),
        ("libc.so.6", "KIV_LIBRARY=libc.so.6: libc.so.6 does not export the C interface"),
    ],
)
def test_a_library_that_is_missing_or_not_libkiv_is_named(library: str, text: str) -> None:
    done = run_python(
        "import kiv\n"
        "try:\n"
        "    kiv.pads()\n"
        "except kiv.LibraryNotFound as error:\n"
        "    print(error)\n",
        env={"KIV_LIBRARY": library},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(text)
