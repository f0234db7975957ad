"""Pads coming and leaving."""

from __future__ import annotations

import asyncio
import collections
import time
from collections.abc import AsyncIterator, Iterator
from typing import Any

from ._errors import Status, Timeout
from ._handle import Handle, HandleOwner
from ._library import HOTPLUG_FN, Library
from ._pen import SLICE_S
from ._types import Hotplug, HotplugEvent, _kind


class Watcher(HandleOwner):
    """Hotplug events from the moment it was made (pads present then are not announced).

    Made by :func:`kiv.watch` or :meth:`kiv.Context.watch`; close it, or use it in a ``with``
    block. ``for event in watcher`` waits without limit; :meth:`wait` with a timeout;
    ``async for event in watcher.events_async()`` in asyncio.
    """

    def __init__(self, lib: Library, pointer: int) -> None:
        super().__init__(
            lib, Handle(pointer, lib.kiv_monitor_free, "watcher"), "kiv_monitor_last_error"
        )
        self._events: collections.deque[HotplugEvent] = collections.deque()
        self._deliver = _delivery(self._events)

    def fileno(self) -> int:
        """Readable when pads may have come or left: for select/poll, then :meth:`dispatch`."""
        with self._handle.held() as pointer:
            return int(self._lib.kiv_monitor_fd(pointer))

    def dispatch(self) -> list[HotplugEvent]:
        """What happened since the last call, without waiting (often nothing)."""
        self._call("kiv_monitor_dispatch", self._deliver, None)
        return self._take_all()

    def wait(self, timeout: float | None = None) -> HotplugEvent:
        """The next event, waiting up to ``timeout`` seconds (None: without limit);
        :class:`kiv.Timeout` when none came."""
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must be 0 or more seconds, not {timeout}")
        until = None if timeout is None else time.monotonic() + timeout
        while not self._events:
            left = SLICE_S if until is None else min(SLICE_S, max(0.0, until - time.monotonic()))
            self._call(
                "kiv_monitor_wait", int(left * 1000), self._deliver, None, quiet=Status.TIMEOUT
            )
            if not self._events and until is not None and time.monotonic() >= until:
                raise Timeout(f"watch: no pad came or left within {timeout:g} s")
        return self._events.popleft()

    def __iter__(self) -> Iterator[HotplugEvent]:
        while True:
            yield self.wait()

    async def events_async(self) -> AsyncIterator[HotplugEvent]:
        """Each event as it happens, read when the event loop sees the watcher's descriptor
        readable: nothing waits on a thread."""
        loop = asyncio.get_running_loop()
        woken: asyncio.Future[None] | None = None
        failure: list[BaseException] = []

        def readable() -> None:
            try:
                self._call("kiv_monitor_dispatch", self._deliver, None)
            except BaseException as error:  # handed to the iterator, which raises it
                failure.append(error)
            if woken is not None and not woken.done() and (self._events or failure):
                woken.set_result(None)

        descriptor = self.fileno()
        loop.add_reader(descriptor, readable)
        try:
            while True:
                while self._events:
                    yield self._events.popleft()
                if failure:
                    raise failure.pop()
                woken = loop.create_future()
                await woken
        finally:
            loop.remove_reader(descriptor)

    def _take_all(self) -> list[HotplugEvent]:
        taken = list(self._events)
        self._events.clear()
        return taken


def _delivery(events: collections.deque[HotplugEvent]) -> Any:
    """The callback the library calls on the dispatching thread, during the call: it appends
    to ``events`` (and holds no reference to the watcher, which stays collectable)."""

    def delivered(_user: Any, what: int, info: Any) -> None:
        try:
            happened = Hotplug(what)
        except ValueError:  # something a newer library announces
            return
        pad = info.contents
        events.append(
            HotplugEvent(
                happened,
                pad.path.decode("utf-8", "replace"),
                _kind(pad.kind),
                pad.vendor_id,
                pad.product_id,
                pad.release,
            )
        )

    return HOTPLUG_FN(delivered)
