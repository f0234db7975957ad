#!/usr/bin/env python3
"""The C interface from Python's ctypes: libkiv.so loaded by path, kivsim's pads listed with
their facts, a pad opened by its ids, pen samples read from it, and a failure's status and
text. Proves that the exported ABI is callable from another language without a compiler.

  capi_ctypes_test.py LIBKIV KIVSIM
"""

import ctypes
import os
import subprocess
import sys
import tempfile
import time

KIV_OK = 0
KIV_ERROR_NO_PAD = -2
KIV_SAMPLE_IN_RANGE = 1


class PadInfo(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("path", ctypes.c_char * 256),
                ("model", ctypes.c_char * 16), ("firmware", ctypes.c_char * 16),
                ("serial", ctypes.c_char * 32), ("uid", ctypes.c_uint32),
                ("vendor_id", ctypes.c_uint16), ("product_id", ctypes.c_uint16),
                ("release", ctypes.c_uint16), ("kind", ctypes.c_int),
                ("screen_width", ctypes.c_uint16), ("screen_height", ctypes.c_uint16),
                ("tablet_max_x", ctypes.c_uint16), ("tablet_max_y", ctypes.c_uint16),
                ("max_pressure", ctypes.c_uint16), ("resolution", ctypes.c_uint16),
                ("report_rate", ctypes.c_uint16), ("colour", ctypes.c_uint8),
                ("busy", ctypes.c_uint8)]


class PenSample(ctypes.Structure):
    _fields_ = [("host_time_us", ctypes.c_int64), ("x", ctypes.c_uint16),
                ("y", ctypes.c_uint16), ("pressure", ctypes.c_uint16),
                ("pad_time", ctypes.c_uint16), ("sequence", ctypes.c_uint16),
                ("max_x", ctypes.c_uint16), ("max_y", ctypes.c_uint16),
                ("max_pressure", ctypes.c_uint16), ("switches", ctypes.c_uint8),
                ("flags", ctypes.c_uint8)]


class ContextOptions(ctypes.Structure):
    _fields_ = [("size", ctypes.c_size_t), ("simulator_dir", ctypes.c_char_p),
                ("openssl_dir", ctypes.c_char_p)]


def bind(library):
    kiv = ctypes.CDLL(library)
    p = ctypes.c_void_p
    signatures = {
        "kiv_version": (ctypes.c_char_p, []),
        "kiv_strerror": (ctypes.c_char_p, [ctypes.c_int]),
        "kiv_context_new": (ctypes.c_int, [ctypes.POINTER(ContextOptions), ctypes.POINTER(p)]),
        "kiv_context_free": (None, [p]),
        "kiv_context_last_error": (ctypes.c_char_p, [p]),
        "kiv_list_pads": (ctypes.c_int, [p, ctypes.POINTER(PadInfo), ctypes.c_size_t,
                                         ctypes.POINTER(ctypes.c_size_t)]),
        "kiv_pad_open": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.POINTER(p)]),
        "kiv_pad_close": (None, [p]),
        "kiv_pad_start_pen": (ctypes.c_int, [p, ctypes.c_size_t]),
        "kiv_pad_stop_pen": (ctypes.c_int, [p]),
        "kiv_pad_read_pen": (ctypes.c_int, [p, ctypes.POINTER(PenSample), ctypes.c_size_t,
                                            ctypes.POINTER(ctypes.c_size_t), ctypes.c_int]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(kiv, name)
        function.restype, function.argtypes = result, arguments
    return kiv


class Failure(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Failure(text)


def start_kivsim(kivsim, directory):
    process = subprocess.Popen([kivsim, "--dir", directory, "--quiet", "--pad", "mono",
                                "--pad", "tls"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()  # kivsim prints "ready ..." once it serves
    if not line.startswith("ready "):
        process.kill()
        raise Failure(f"kivsim did not get ready: {line!r}")
    return process


def run(kiv, directory):
    expect(kiv.kiv_version() == b"2.0.0", f"kiv_version: {kiv.kiv_version()!r}")
    options = ContextOptions(ctypes.sizeof(ContextOptions), directory.encode(), None)
    context = ctypes.c_void_p()
    status = kiv.kiv_context_new(ctypes.byref(options), ctypes.byref(context))
    expect(status == KIV_OK, f"kiv_context_new: {kiv.kiv_strerror(status)!r}")
    try:
        pads = (PadInfo * 4)()
        pads[0].size = ctypes.sizeof(PadInfo)
        count = ctypes.c_size_t()
        status = kiv.kiv_list_pads(context, pads, 4, ctypes.byref(count))
        expect(status == KIV_OK, f"kiv_list_pads: {kiv.kiv_context_last_error(context)!r}")
        listed = sorted((pad.product_id, pad.model, pad.kind) for pad in pads[:count.value])
        expect(listed == [(0xA1, b"KIV-M320", 0), (0xA9, b"KIV-T800", 2)],
               f"the pads listed: {listed}")

        pad = ctypes.c_void_p()
        status = kiv.kiv_pad_open(context, b"2b7a:9999", ctypes.byref(pad))
        expect(status == KIV_ERROR_NO_PAD and b"2b7a:9999" in kiv.kiv_context_last_error(context),
               f"a pad that is not there: {status} {kiv.kiv_context_last_error(context)!r}")

        for which in (b"2b7a:00a1", b"2b7a:00a9"):
            status = kiv.kiv_pad_open(context, which, ctypes.byref(pad))
            expect(status == KIV_OK, f"kiv_pad_open {which}: {kiv.kiv_context_last_error(context)!r}")
            try:
                expect(kiv.kiv_pad_start_pen(pad, 0) == KIV_OK, f"kiv_pad_start_pen {which}")
                samples = (PenSample * 8)()
                got = []
                deadline = time.monotonic() + 60
                while len(got) < 8 and time.monotonic() < deadline:
                    count = ctypes.c_size_t()
                    status = kiv.kiv_pad_read_pen(pad, samples, 8 - len(got), ctypes.byref(count),
                                                  1000)
                    expect(status in (KIV_OK, -5), f"kiv_pad_read_pen {which}: {status}")
                    got += [samples[i] for i in range(count.value)]
                expect(len(got) == 8, f"{which}: {len(got)} pen samples within 60 s")
                for sample in got:
                    expect(sample.max_x > 0 and sample.x <= sample.max_x and
                           sample.y <= sample.max_y and sample.pressure <= sample.max_pressure,
                           f"{which}: a sample out of its ranges: x {sample.x}/{sample.max_x} "
                           f"y {sample.y}/{sample.max_y} p {sample.pressure}/{sample.max_pressure}")
                expect(any(sample.flags & KIV_SAMPLE_IN_RANGE for sample in got),
                       f"{which}: no sample in range")
                ctypes.memset(samples, 0, ctypes.sizeof(samples))  # biometric data
                expect(kiv.kiv_pad_stop_pen(pad) == KIV_OK, f"kiv_pad_stop_pen {which}")
            finally:
                kiv.kiv_pad_close(pad)
    finally:
        kiv.kiv_context_free(context)


def main():
    library, kivsim = sys.argv[1], sys.argv[2]
    kiv = bind(library)
    with tempfile.TemporaryDirectory(prefix="kiv-ctypes-") as scratch:
        directory = os.path.join(scratch, "sim")
        sim = start_kivsim(kivsim, directory)
        try:
            run(kiv, directory)
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
        finally:
            sim.terminate()
            sim.wait(30)
    print(f"{library}: pads listed, pen samples read from a HID and a TLS pad through ctypes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
