#!/usr/bin/env bash
# libkiv.so exports its API and nothing else, and each program holds the library once: it
# links libkiv.so.1 and has no copy of the library's code of its own (the platform and the
# diagnostics sink are one per process).
#
#   library_symbols_test.sh LIBRARY PROGRAM...
set -euo pipefail

library=$1
shift

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
[ -n "$exported" ] || { echo "FAIL: $library exports nothing" >&2; exit 1; }

# Every export is the library's own: a function of the C interface, a name in namespace Tabrix,
# or the virtual table, type information, thunk or guard of one.
own='^(kiv_[a-z0-9_]+$|((typeinfo( name)?|vtable|VTT|guard variable) for |(non-)?virtual thunk to )?Tabrix::)'
foreign=$(grep -Ev "$own" <<< "$exported" || true)
[ -z "$foreign" ] || fail "exports outside namespace Tabrix:
$(head -20 <<< "$foreign")"

# What programs and integrators call (a function by its name and opening parenthesis), and what
# a catch or dynamic_cast in them needs (a whole symbol).
required=(
    'Tabrix::Kiv::getUsbPadDevices('
    'Tabrix::Kiv::getTlsDevicePaths[abi:cxx11]('
    'Tabrix::Kiv::UsbInterface::connect('
    'Tabrix::Kiv::TlsInterface::connect('
    'Tabrix::Kiv::connectTlsPad('
    'Tabrix::Kiv::Protocol::getCapability('
    'Tabrix::Kiv::ProtocolHelper::waitForReady('
    'Tabrix::Kiv::encodePicture('
    'Tabrix::Kiv::transferImage('
    'Tabrix::Kiv::ProtocolHelper::ReportHandler::onSealedEvent('
    'Tabrix::Diagnostics::install('
    'Tabrix::Win32::win32api_category('
    'Tabrix::Platform::currentPlatform('
    'typeinfo for Tabrix::Kiv::Interface'
    'typeinfo for Tabrix::Kiv::InterfaceTLS'
    'typeinfo for Tabrix::Kiv::Interface::timeout_error'
    'typeinfo for Tabrix::Kiv::Interface::send_error'
    'typeinfo for Tabrix::Kiv::screen_size_error'
    'typeinfo for Tabrix::OpenSSL::LoaderError'
    'vtable for Tabrix::Kiv::ProtocolHelper::ReportHandler'
)
for symbol in "${required[@]}"; do
    awk -v s="$symbol" 'index($0, s) == 1 && (s ~ /\($/ || $0 == s) { found = 1 }
        END { exit !found }' <<< "$exported" || fail "not exported: $symbol"
done

# Every function <kiv/kiv.h> declares, for C callers and for bindings that look them up by name
# (Python's ctypes).
header="$(dirname "$0")/../../sdk/capi/include/kiv/kiv.h"
c_functions=$(tr '\n' ' ' < "$header" | grep -oE 'KIV_API [^;(]*[ *]kiv_[a-z0-9_]+\(' |
    grep -oE 'kiv_[a-z0-9_]+\($' | tr -d '(')
[ "$(wc -l <<< "$c_functions")" -ge 20 ] || fail "found only these functions in $header: $c_functions"
for function in $c_functions; do
    grep -qx "$function" <<< "$exported" || fail "not exported: $function"
done

# The backends and the wire formats stay inside.
internal=(
    'Tabrix::Platform::Linux::'
    'HidrawDevice'
    'SysfsDeviceTree'
    'LibusbPipes'
    'UdevDeviceChanges'
    'Tabrix::Platform::Sim::'
    'SimWire'
    'HidReportDescriptor'
    'HostReportDescriptor'
    'WinusbDll'
    'TlsSession'
    'PacketFramer'
    'Tabrix::Platform::Hints'
)
for pattern in "${internal[@]}"; do
    leaked=$(grep -F -- "$pattern" <<< "$exported" || true)
    [ -z "$leaked" ] || fail "internal code exported ($pattern): $(head -3 <<< "$leaked")"
done

# The library's own global definitions (functions, data), to find a second copy by.
library_defined=$(nm --defined-only "$library" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u)
for program in "$@"; do
    name=$(basename "$program")
    readelf -d "$program" | grep -q 'NEEDED.*\[libkiv\.so\.1\]' || fail "$name does not link libkiv.so.1"
    copies=$(comm -12 <(nm --defined-only "$program" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sort -u) \
        - <<< "$library_defined" | c++filt | head -5)
    [ -z "$copies" ] || fail "$name holds its own copy of library code: $copies"
done

[ "$failures" -eq 0 ] || exit 1
echo "library exports $(wc -l <<< "$exported") symbols; $# programs hold one copy"
