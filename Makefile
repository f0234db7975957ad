# Thin wrapper around CMake. `make check` and `make demo` are the two set-up commands.
BUILD       ?= build
TSAN_BUILD  ?= build-tsan
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
PACKAGE_BUILD ?= build-package
FUZZ_TIME   ?= 600
FUZZ_FLAGS  ?=
JOBS        ?= 2
# The end-to-end cases mostly wait on the pads' timeouts: more of them run than there are cores,
# but not so many that kivsim misses a TLS pad's one-second answer on a 2-core machine (8 at a
# time took no less wall time than 6 and once timed a TLS request out).
E2E_JOBS    ?= 6
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

# fonts-wqy-microhei: glyphs for Chinese, Japanese and Korean prompts (Liberation and DejaVu have
# none); 5 MB where Noto CJK takes 90.
PACKAGES := cmake ninja-build ccache lld g++ pkg-config clang libclang-rt-14-dev \
            qt6-base-dev qt6-image-formats-plugins fonts-liberation2 fonts-wqy-microhei \
            libgtest-dev libgmock-dev libbenchmark-dev \
            zlib1g-dev libssl-dev libudev-dev libusb-1.0-0-dev \
            dpkg-dev file gzip lintian desktop-file-utils man-db groff-base \
            umockdev libumockdev-dev xvfb python3-jsonschema \
            python3-pytest python3-pil doxygen

# ccache (when installed) keys objects by paths relative to the source tree, so that a fresh
# clone elsewhere, as CI makes, reuses what an earlier one compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: all deps configure build package abi-baseline docs check test test-fast check-tsan asan-build check-asan \
        check-package fuzz-build fuzz-smoke fuzz-smoke-asan fuzz-long bench demo format clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	  done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	echo "Installing missing packages:" $$missing; \
	if [ "$$(id -u)" -ne 0 ]; then \
	  echo "Not root. Run this, then repeat the make command:"; \
	  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends" $$missing; \
	  exit 1; \
	fi; \
	DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The Debian packages in $(BUILD)/package/: libkiv2_VERSION_ARCH.deb (the library), libkiv-dev_...
# (kiv.h, kiv.pc, the CMake package, the C examples), kiv-tools_... (programs, kivsim, udev
# rules, desktop entries, icons, manual pages) and python3-kiv_VERSION_all.deb (the Python
# package). Install with `sudo apt-get install ./FILE.deb ...`.
package: configure
	cmake --build $(BUILD) -j$(JOBS) --target programs package_files
	cmake --build $(BUILD) --target package

test:
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure -LE e2e
	ctest --test-dir $(BUILD) -j$(E2E_JOBS) --output-on-failure -L e2e
	@echo "python_tests (pytest): $$(tail -n 1 $(BUILD)/python-tests.log 2>/dev/null || echo not run)"

# The edit-build-test loop: the unit tests of the plain tree (label unit), no programs run
# against kivsim processes.
test-fast: build
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure -L unit

# The queues and the readers under ThreadSanitizer.
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=thread \
	      -DKIV_BUILD_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target tsan_tests
	ctest --test-dir $(TSAN_BUILD) -j$(JOBS) --output-on-failure -L tsan

# Every test under AddressSanitizer and UndefinedBehaviorSanitizer, stopping at the first report,
# in one clang tree that also holds the fuzz targets (fuzz-smoke-asan runs them). The unit tests
# first; then the end-to-end cases, E2E_JOBS at a time, since they mostly wait on the pads.
# Qt and fontconfig keep caches for the process's life; tests/asan.supp names those allocations.
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/asan.supp:print_suppressions=0

asan-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	      -DKIV_SANITIZE=address -DKIV_BUILD_FUZZ=ON -DKIV_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS)

check-asan: asan-build
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) -j$(JOBS) --output-on-failure -LE e2e
	$(ASAN_ENV) ctest --test-dir $(ASAN_BUILD) -j$(E2E_JOBS) --output-on-failure -L e2e
	@echo "python_tests (pytest): $$(tail -n 1 $(ASAN_BUILD)/python-tests.log 2>/dev/null || echo not run)"

# The package from an optimised build of the programs (not the tests) without debug information,
# which the package strips anyway, and the tests of what it carries (label packaging), the C
# interface's ABI check against sdk/capi/abi/ among them. The search
# of the process's memory for plaintext pen frames runs here too: under AddressSanitizer it would
# walk terabytes of shadow.
check-package: deps
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
	      -DKIV_BUILD_BENCH=OFF
	cmake --build $(PACKAGE_BUILD) -j$(JOBS) --target programs package_files tls_plaintext_tests \
	      capi_installed_e2e_tests
	$(PACKAGE_BUILD)/bin/tls_plaintext_tests --gtest_brief=1
	ctest --test-dir $(PACKAGE_BUILD) -j$(JOBS) --output-on-failure -L packaging

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DKIV_BUILD_FUZZ=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

# Every fuzz target for a short, fixed number of runs (clang's libFuzzer), starting from a
# scratch copy of its committed seeds in fuzz/corpus/: fuzz-smoke from the optimised fuzz tree,
# fuzz-smoke-asan from the sanitizer tree of check-asan.
fuzz-smoke: fuzz-build
	fuzz/fuzz-smoke.sh $(FUZZ_BUILD) $(JOBS)

fuzz-smoke-asan: asan-build
	fuzz/fuzz-smoke.sh $(ASAN_BUILD) $(JOBS)

# Every fuzz target for FUZZ_TIME seconds from its seeds (FUZZ_FLAGS go to libFuzzer, e.g.
# FUZZ_TIME=0 FUZZ_FLAGS=-runs=10000000); stops at the first crash and names its reproducer.
fuzz-long: fuzz-build
	fuzz/fuzz-long.sh $(FUZZ_BUILD) $(FUZZ_TIME) -- $(FUZZ_FLAGS)

# The C interface's ABI baseline (sdk/capi/abi/) refreshed from $(BUILD)'s libkiv.so and kiv.h,
# after calls or types were added; once KIV_VERSION_MAJOR moved (and with it the soname), written
# afresh. An incompatible change under the same soname is refused. Commit what it writes.
abi-baseline: configure
	cmake --build $(BUILD) -j$(JOBS) --target abi_baseline

# The library's API reference: <kiv/kiv.h> and its main page (docs/mainpage.md), in
# $(BUILD)/docs/html (not part of `make check`). Installs doxygen first when it is missing.
# Fails on any doxygen warning: every public declaration has its comment.
DOC_INPUT := sdk/capi/include/kiv/kiv.h docs/mainpage.md
docs:
	$(MAKE) deps PACKAGES=doxygen
	rm -rf $(BUILD)/docs && mkdir -p $(BUILD)/docs
	KIV_DOCS_DIR=$(BUILD)/docs KIV_SOURCE_DIR=$(CURDIR) KIV_DOCS_INPUT="$(DOC_INPUT)" doxygen docs/Doxyfile
	@if [ -s $(BUILD)/docs/warnings.log ]; then cat $(BUILD)/docs/warnings.log; echo "doxygen warnings above"; exit 1; fi
	@echo "API reference: $(BUILD)/docs/html/index.html"

# What CI runs: every test once under AddressSanitizer and UBSan, the threaded ones under
# ThreadSanitizer, every fuzz target from its seeds, and the package of a plain build.
check: deps
	$(MAKE) check-asan
	$(MAKE) fuzz-smoke-asan
	$(MAKE) check-tsan
	$(MAKE) check-package

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; "$$b" --benchmark_min_time=0.2 || exit 1; done

# kivsim with its default pads, the programs against them, and the screens. Builds only the
# programs and kivsim, not the tests.
demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target programs
	sim/demo.sh $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
