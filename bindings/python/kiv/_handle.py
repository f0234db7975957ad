"""A C handle that several threads call with, freed exactly once."""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Self

from ._errors import Closed

if TYPE_CHECKING:
    from ._library import Library


class Handle:
    """Owns one pointer of the C layer (a context, pad or monitor).

    A call holds the handle from before it enters the library until it has read the last
    error text, so the pointer is never freed under a call: ``close`` frees it at once when no
    call holds it, else the last call to finish does. Blocking calls are made in short slices,
    so that wait is short.
    """

    __slots__ = ("_lock", "_pointer", "_users", "_closing", "_free", "_what")

    def __init__(self, pointer: int, free: Callable[[int], None], what: str) -> None:
        self._lock = threading.Lock()
        self._pointer: int | None = pointer
        self._users = 0
        self._closing = False
        self._free = free
        self._what = what

    @property
    def closed(self) -> bool:
        return self._closing

    def acquire(self) -> int:
        """The pointer, held until ``release``; :class:`Closed` once ``close`` was called."""
        with self._lock:
            if self._closing or self._pointer is None:
                raise Closed(f"the {self._what} is closed")
            self._users += 1
            return self._pointer

    def release(self) -> None:
        with self._lock:
            self._users -= 1
            pointer = self._take_if_done()
        if pointer is not None:
            self._free(pointer)

    @contextmanager
    def held(self) -> Iterator[int]:
        pointer = self.acquire()
        try:
            yield pointer
        finally:
            self.release()

    def close(self) -> None:
        """Frees the pointer now, or when the calls holding it have returned. Idempotent."""
        with self._lock:
            self._closing = True
            pointer = self._take_if_done()
        if pointer is not None:
            self._free(pointer)

    def _take_if_done(self) -> int | None:
        if self._closing and self._users == 0 and self._pointer is not None:
            pointer, self._pointer = self._pointer, None
            return pointer
        return None


class HandleOwner:
    """A Python object over one handle: closed by ``close``, at the end of a ``with`` block,
    or when collected (and at the latest when the interpreter exits)."""

    def __init__(self, lib: Library, handle: Handle, last_error: str) -> None:
        self._lib = lib
        self._handle = handle
        self._finalizer = weakref.finalize(self, handle.close)
        self._last_error = getattr(lib, last_error)

    def _call(self, function: str, *arguments: Any, quiet: int = 0, want_text: bool = False) -> str:
        """Calls ``function`` with the handle and raises for a status but OK and ``quiet``.
        The last error text is read on this thread before the handle is let go, as the
        library keeps it; returned when ``want_text`` (a success that still says something)."""
        pointer = self._handle.acquire()
        try:
            status = getattr(self._lib, function)(pointer, *arguments)
            if status not in (0, quiet):
                raise self._lib.error(status, self._last_error(pointer), function)
            return (
                (self._last_error(pointer) or b"").decode("utf-8", "replace") if want_text else ""
            )
        finally:
            self._handle.release()

    def close(self) -> None:
        """Releases the handle; a call under way on another thread ends first (a blocking
        one within a tenth of a second). Idempotent."""
        self._finalizer()

    @property
    def closed(self) -> bool:
        return self._handle.closed

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
