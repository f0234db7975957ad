"""Pads coming and leaving: blocking with a timeout, and in asyncio."""

from __future__ import annotations

import asyncio

import kiv
import pytest
from conftest import Kivsim


def test_watch_announces_a_pad_leaving_and_coming_back(ctx, sim: Kivsim) -> None:
    with ctx.watch() as watcher:
        with pytest.raises(kiv.Timeout, match="watch: no pad came or left within 0.2 s"):
            watcher.wait(timeout=0.2)
        sim.ctl("unplug", "mono")
        left = watcher.wait(timeout=10)
        sim.ctl("plug", "mono")
        arrived = watcher.wait(timeout=10)
    expected = ("kivsim/mono/hid", kiv.PadKind.HID, 0x2B7A, 0xA1)
    assert (left.what, *left[1:5]) == (kiv.Hotplug.LEFT, *expected)
    assert (arrived.what, *arrived[1:5]) == (kiv.Hotplug.ARRIVED, *expected)
    with pytest.raises(kiv.Closed):
        watcher.wait(timeout=0)


def test_watch_in_asyncio_reads_the_descriptor_on_the_loop(ctx, sim: Kivsim) -> None:
    async def main() -> list[kiv.HotplugEvent]:
        loop = asyncio.get_running_loop()
        seen = []
        with ctx.watch() as watcher:
            events = watcher.events_async()
            await loop.run_in_executor(None, sim.ctl, "replug", "colour", "300")
            async for event in events:
                seen.append(event)
                if len(seen) == 2:
                    break
            await events.aclose()
        return seen

    seen = asyncio.run(asyncio.wait_for(main(), 30))
    assert [(event.what, event.path) for event in seen] == [
        (kiv.Hotplug.LEFT, "kivsim/colour/hid"),
        (kiv.Hotplug.ARRIVED, "kivsim/colour/hid"),
    ]
