"""Pictures, clearing and resetting, checked on the screens kivsim writes."""

from __future__ import annotations

from pathlib import Path

import kiv
import pytest
from conftest import Kivsim, pixel, png, run_python

RED, GREEN, BLUE, WHITE = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)


@pytest.mark.parametrize("form", ["str path", "Path", "bytes", "bytearray", "memoryview"])
def test_shows_a_picture_in_every_form_but_pillow(
    ctx, sim: Kivsim, tmp_path: Path, form: str
) -> None:
    encoded = png(100, 60, GREEN)  # the colour screen's aspect: it fills the screen
    file = tmp_path / "green.png"
    file.write_bytes(encoded)
    image = {
        "str path": str(file),
        "Path": file,
        "bytes": encoded,
        "bytearray": bytearray(encoded),
        "memoryview": memoryview(encoded),
    }[form]
    with ctx.open("2b7a:00a5") as pad:
        pad.show(image)
    assert pixel(sim.screen("colour"), 400, 240) == GREEN
    assert pixel(sim.screen("colour"), 2, 2) == GREEN


def test_a_picture_that_cannot_be_read_is_a_bad_image_and_the_screen_keeps_its_own(
    ctx, sim: Kivsim, tmp_path: Path
) -> None:
    with ctx.open("2b7a:00a5") as pad:
        pad.show(png(100, 60, BLUE))
        cases = [
            (b"not a picture", "kiv_pad_show_image: "),
            (png(100, 60, RED)[:40], "kiv_pad_show_image: "),
            (tmp_path / "missing.png", "kiv_pad_show_file: "),
        ]
        for image, text in cases:
            with pytest.raises(kiv.BadImage) as raised:
                pad.show(image)
            assert str(raised.value).startswith(text), raised.value
            assert raised.value.status == kiv.Status.BAD_IMAGE
    assert pixel(sim.screen("colour"), 400, 240) == BLUE


def test_shows_pillow_images_of_any_mode(ctx, sim: Kivsim) -> None:
    Image = pytest.importorskip("PIL.Image")
    cases = [
        (Image.new("RGB", (100, 60), RED), RED),
        (Image.new("RGBA", (100, 60), (0, 0, 255, 255)), BLUE),
        (Image.new("L", (100, 60), 255), WHITE),
    ]
    with ctx.open("2b7a:00a5") as pad:
        for image, colour in cases:
            pad.show(image)
            assert pixel(sim.screen("colour"), 400, 240) == colour, image.mode
        # Wider than the screen: fitted with the colour pad's black bands above and below.
        pad.show(Image.new("RGB", (200, 60), RED))
    assert pixel(sim.screen("colour"), 400, 2) == (0, 0, 0)
    assert pixel(sim.screen("colour"), 400, 240) == RED


def test_pictures_need_no_pillow(sim: Kivsim, tmp_path: Path) -> None:
    file = tmp_path / "red.png"
    file.write_bytes(png(100, 60, RED))
    # Importing Pillow fails in this interpreter, as where it is not installed.
    done = run_python(
        "import sys\n"
        "sys.modules['PIL'] = None\n"
        "import kiv\n"
        f"with kiv.Context(simulator={str(sim.directory)!r}).open('2b7a:00a5') as pad:\n"
        f"    pad.show({str(file)!r})\n"
        "    try:\n"
        "        pad.show(object())\n"
        "    except TypeError as error:\n"
        "        print(error)\n"
        "print('PIL' in sys.modules and sys.modules['PIL'] is not None)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "False"
    assert "Pillow image, not object" in done.stdout
    assert pixel(sim.screen("colour"), 400, 240) == RED


def test_clears_and_resets_the_pad(ctx, sim: Kivsim) -> None:
    with ctx.open("2b7a:00a1") as pad:
        pad.show(png(64, 40, (0, 0, 0)))
        assert pixel(sim.screen("mono"), 160, 100) == (0, 0, 0)
        pad.clear()
        assert pixel(sim.screen("mono"), 160, 100) == WHITE
        pad.reset()
        sim.wait("log mono: soft reset")
        pad.clear()  # still usable after a soft reset
        pad.reset(hardware=True)
        with pytest.raises(kiv.Removed):
            pad.clear()
    sim.wait("present mono")
    with ctx.open("2b7a:00a1") as pad:  # open again once it is back
        pad.clear()


def test_a_pad_that_leaves_is_removed_for_every_call(ctx, sim: Kivsim) -> None:
    with ctx.open("2b7a:00a5") as pad:
        sim.ctl("unplug", "colour")
        sim.wait("absent colour")
        for call in (pad.clear, lambda: pad.show(png(10, 6, RED)), lambda: next(pad.pen_samples())):
            with pytest.raises(kiv.Removed) as raised:
                call()
            assert raised.value.status == kiv.Status.REMOVED
            assert str(raised.value).startswith("kiv_pad_"), raised.value
