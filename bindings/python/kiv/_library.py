"""Finding libkiv and declaring the C functions this package calls (ctypes: nothing is
compiled when the package is imported)."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any
from ctypes import (
    POINTER,
    c_char,
    c_char_p,
    c_int,
    c_int64,
    c_size_t,
    c_uint8,
    c_uint16,
)
from ctypes import c_double, c_int32, c_uint32, c_uint64, c_void_p

from ._errors import LibraryNotFound, error_for

# <kiv/kiv.h>'s KIV_VERSION_MAJOR this package is written against.
ABI_MAJOR = 2
# Looked up by the loader's search when KIV_LIBRARY names no file: the installed library by its
# soname.
SONAMES = ("libkiv.so.2",)


class PadInfoStruct(ctypes.Structure):
    _fields_ = [
        ("size", c_size_t),
        ("path", c_char * 256),
        ("model", c_char * 16),
        ("firmware", c_char * 16),
        ("serial", c_char * 32),
        ("uid", c_uint32),
        ("vendor_id", c_uint16),
        ("product_id", c_uint16),
        ("release", c_uint16),
        ("kind", c_int),
        ("screen_width", c_uint16),
        ("screen_height", c_uint16),
        ("tablet_max_x", c_uint16),
        ("tablet_max_y", c_uint16),
        ("max_pressure", c_uint16),
        ("resolution", c_uint16),
        ("report_rate", c_uint16),
        ("colour", c_uint8),
        ("busy", c_uint8),
    ]


class PenSampleStruct(ctypes.Structure):
    _fields_ = [
        ("host_time_us", c_int64),
        ("x", c_uint16),
        ("y", c_uint16),
        ("pressure", c_uint16),
        ("pad_time", c_uint16),
        ("sequence", c_uint16),
        ("max_x", c_uint16),
        ("max_y", c_uint16),
        ("max_pressure", c_uint16),
        ("switches", c_uint8),
        ("flags", c_uint8),
    ]


class ContextOptionsStruct(ctypes.Structure):
    _fields_ = [
        ("size", c_size_t),
        ("simulator_dir", c_char_p),
        ("openssl_dir", c_char_p),
    ]


class SignatureSampleStruct(ctypes.Structure):
    _fields_ = [
        ("t_ms", c_double),
        ("stroke", c_int32),
        ("pen", PenSampleStruct),
    ]


HOTPLUG_FN = ctypes.CFUNCTYPE(None, c_void_p, c_int, POINTER(PadInfoStruct))
CAPTURE_SAMPLE_FN = ctypes.CFUNCTYPE(None, c_void_p, c_void_p, POINTER(SignatureSampleStruct))
CAPTURE_BUTTON_FN = ctypes.CFUNCTYPE(None, c_void_p, c_void_p, c_int, c_int, c_int)
CAPTURE_END_FN = ctypes.CFUNCTYPE(None, c_void_p, c_void_p, c_int, c_int)


class CaptureOptionsStruct(ctypes.Structure):
    _fields_ = [
        ("size", c_size_t),
        ("prompt", c_char_p),
        ("ok_label", c_char_p),
        ("clear_label", c_char_p),
        ("cancel_label", c_char_p),
        ("timeout_ms", c_int),
        ("allow_empty", c_int),
        ("document_path", c_char_p),
        ("document_sha256", c_char_p),
        ("on_sample", CAPTURE_SAMPLE_FN),
        ("on_button", CAPTURE_BUTTON_FN),
        ("on_end", CAPTURE_END_FN),
        ("user", c_void_p),
    ]


_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "kiv_strerror": (c_char_p, [c_int]),
    "kiv_version": (c_char_p, []),
    "kiv_context_new": (c_int, [POINTER(ContextOptionsStruct), POINTER(c_void_p)]),
    "kiv_context_free": (None, [c_void_p]),
    "kiv_context_last_error": (c_char_p, [c_void_p]),
    "kiv_list_pads": (
        c_int,
        [c_void_p, POINTER(PadInfoStruct), c_size_t, POINTER(c_size_t)],
    ),
    "kiv_pad_open": (c_int, [c_void_p, c_char_p, POINTER(c_void_p)]),
    "kiv_pad_close": (None, [c_void_p]),
    "kiv_pad_get_info": (c_int, [c_void_p, POINTER(PadInfoStruct)]),
    "kiv_pad_last_error": (c_char_p, [c_void_p]),
    "kiv_pad_show_rgba": (c_int, [c_void_p, c_char_p, c_uint32, c_uint32, c_size_t]),
    "kiv_pad_show_image": (c_int, [c_void_p, c_char_p, c_size_t]),
    "kiv_pad_show_file": (c_int, [c_void_p, c_char_p]),
    "kiv_pad_clear": (c_int, [c_void_p]),
    "kiv_pad_reset": (c_int, [c_void_p, c_int]),
    "kiv_pad_start_pen": (c_int, [c_void_p, c_size_t]),
    "kiv_pad_stop_pen": (c_int, [c_void_p]),
    "kiv_pad_read_pen": (
        c_int,
        # The samples' room as an address: a batch is read into the rest of a buffer.
        [c_void_p, c_void_p, c_size_t, POINTER(c_size_t), c_int],
    ),
    "kiv_pad_dropped_samples": (c_uint64, [c_void_p]),
    "kiv_monitor_new": (c_int, [c_void_p, POINTER(c_void_p)]),
    "kiv_monitor_free": (None, [c_void_p]),
    "kiv_monitor_fd": (c_int, [c_void_p]),
    "kiv_monitor_dispatch": (c_int, [c_void_p, HOTPLUG_FN, c_void_p]),
    "kiv_monitor_wait": (c_int, [c_void_p, c_int, HOTPLUG_FN, c_void_p]),
    "kiv_monitor_last_error": (c_char_p, [c_void_p]),
    "kiv_capture_start": (
        c_int,
        [c_void_p, POINTER(CaptureOptionsStruct), POINTER(c_void_p)],
    ),
    "kiv_capture_press": (c_int, [c_void_p, c_int]),
    "kiv_capture_wait": (c_int, [c_void_p, c_int, POINTER(c_int)]),
    "kiv_capture_samples": (c_int, [c_void_p, c_void_p, c_size_t, POINTER(c_size_t)]),
    "kiv_capture_encode": (
        c_int,
        [c_void_p, c_int, POINTER(c_void_p), POINTER(c_size_t)],
    ),
    "kiv_capture_save": (c_int, [c_void_p, c_int, c_char_p]),
    "kiv_free": (None, [c_void_p, c_size_t]),
    "kiv_capture_last_error": (c_char_p, [c_void_p]),
    "kiv_capture_free": (None, [c_void_p]),
}


class Library:
    """libkiv with its functions declared: ``lib.kiv_pad_open(...)``."""

    def __init__(self, cdll: ctypes.CDLL, name: str) -> None:
        self.name = name
        missing = [function for function in _PROTOTYPES if not hasattr(cdll, function)]
        if missing:
            raise LibraryNotFound(
                f"{name} does not export the C interface ({', '.join(missing[:3])} missing)"
            )
        for function, (restype, argtypes) in _PROTOTYPES.items():
            declared = getattr(cdll, function)
            declared.restype = restype
            declared.argtypes = argtypes
            setattr(self, function, declared)
        self.version: str = cdll.kiv_version().decode("ascii", "replace")
        major = self.version.split(".", 1)[0]
        if major != str(ABI_MAJOR):
            raise LibraryNotFound(
                f"{name} is version {self.version}; this package needs {ABI_MAJOR}.x"
            )

    def __getattr__(self, function: str) -> Any:
        # Only for names __init__ did not declare: the functions are set as attributes there.
        raise AttributeError(f"{self.name} has no function {function} declared here")

    def error(self, status: int, text: bytes | None, call: str) -> Exception:
        """The exception for ``status`` with the last error text the handle kept."""
        strerror = self.kiv_strerror(status).decode("utf-8", "replace")
        return error_for(status, (text or b"").decode("utf-8", "replace"), call, strerror)


_lock = threading.Lock()
_library: Library | None = None


def _load(name: str) -> Library:
    try:
        cdll = ctypes.CDLL(name)
    except OSError as error:
        raise LibraryNotFound(str(error)) from None
    return Library(cdll, name)


def library() -> Library:
    """libkiv, loaded at the first call: the file ``$KIV_LIBRARY`` names, else the installed
    library by its soname."""
    global _library
    with _lock:
        if _library is None:
            override = os.environ.get("KIV_LIBRARY")
            if override:
                try:
                    _library = _load(override)
                except LibraryNotFound as error:
                    raise LibraryNotFound(f"KIV_LIBRARY={override}: {error}") from None
            else:
                failures = []
                for name in SONAMES:
                    try:
                        _library = _load(name)
                        break
                    except LibraryNotFound as error:
                        failures.append(str(error))
                else:
                    raise LibraryNotFound(
                        "libkiv is not installed (set KIV_LIBRARY to its file to use another): "
                        + "; ".join(failures)
                    )
        return _library
