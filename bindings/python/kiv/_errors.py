"""The library's statuses and the exceptions that carry them."""

from __future__ import annotations

import enum


class Status(enum.IntEnum):
    """The C layer's ``kiv_status`` values."""

    OK = 0
    INVALID_ARGUMENT = -1
    NO_PAD = -2
    ACCESS = -3
    BUSY = -4
    TIMEOUT = -5
    REMOVED = -6
    REFUSED = -7
    TLS_UNAVAILABLE = -8
    NO_MEMORY = -9
    IO = -10
    PROTOCOL = -11
    CLOSED = -12
    UNSUPPORTED = -14
    BAD_IMAGE = -15
    NOT_STARTED = -17
    INTERNAL = -18


class KivError(Exception):
    """A call of the pad library failed.

    ``str(error)`` is the library's own text, which names the call that failed and why.
    ``status`` is the :class:`Status` (or the plain number, for one this package does not know).
    """

    status: int = Status.INTERNAL

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message)
        if status is not None:
            self.status = status

    @property
    def message(self) -> str:
        """The library's text: which call failed and why."""
        return str(self.args[0]) if self.args else ""


class InvalidArgument(KivError, ValueError):
    """An argument the library refuses (a size, an unknown option, a handle that is NULL)."""

    status = Status.INVALID_ARGUMENT


class NoPad(KivError):
    """No pad at that path, serial or ids (or no pad at all)."""

    status = Status.NO_PAD


class AccessDenied(KivError, PermissionError):
    """The system refused access to the pad (udev rules, permissions)."""

    status = Status.ACCESS


class Busy(KivError):
    """Another program holds the pad."""

    status = Status.BUSY


class Timeout(KivError, TimeoutError):
    """Nothing came within the time given."""

    status = Status.TIMEOUT


class CaptureTimedOut(Timeout):
    """A signature capture reached its time limit without OK."""


class Cancelled(KivError):
    """The signer (or the host, for them) pressed Cancel: the capture ended without a
    signature. Nothing failed, so ``status`` is :attr:`Status.OK`."""

    status = Status.OK


class Removed(KivError):
    """The pad left the bus."""

    status = Status.REMOVED


class Refused(KivError):
    """The pad refused the request."""

    status = Status.REFUSED


class TlsUnavailable(KivError):
    """OpenSSL 3 could not be loaded, so a TLS pad cannot be reached."""

    status = Status.TLS_UNAVAILABLE


class NoMemory(KivError, MemoryError):
    """The library ran out of memory."""

    status = Status.NO_MEMORY


class IoFailure(KivError):
    """The system's read or write failed."""

    status = Status.IO


class ProtocolFailure(KivError):
    """The pad answered what it must not."""

    status = Status.PROTOCOL


class Closed(KivError):
    """The handle was closed (before the call, or while it waited)."""

    status = Status.CLOSED


class Unsupported(KivError):
    """The pad cannot do it (a picture on a pad without a screen)."""

    status = Status.UNSUPPORTED


class BadImage(KivError):
    """A picture that cannot be read."""

    status = Status.BAD_IMAGE


class NotStarted(KivError):
    """Pen samples read before pen data was started."""

    status = Status.NOT_STARTED


class InternalError(KivError):
    """A fault of the library's own; the text says which."""

    status = Status.INTERNAL


class LibraryNotFound(OSError):
    """libkiv could not be loaded, or it lacks the C interface this package needs."""


_BY_STATUS: dict[int, type[KivError]] = {
    cls.status: cls
    for cls in (
        InvalidArgument,
        NoPad,
        AccessDenied,
        Busy,
        Timeout,
        Removed,
        Refused,
        TlsUnavailable,
        NoMemory,
        IoFailure,
        ProtocolFailure,
        Closed,
        Unsupported,
        BadImage,
        NotStarted,
        InternalError,
    )
}


def error_for(status: int, text: str, call: str, strerror: str) -> KivError:
    """The exception for a failed ``call``: the library's last error text, or, when the
    library kept none, the call's name with the status's fixed text."""
    message = text if text else f"{call}: {strerror}"
    cls = _BY_STATUS.get(status)
    if cls is None:
        return KivError(message, status)
    return cls(message)
