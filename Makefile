# Front door for building, testing, packaging and trying the agent. CMake and Ninja do the work;
# every target a user runs first installs the Debian packages that it needs and that are missing
# (tools/install-packages.sh): building needs only BUILD_PACKAGES, the tests' tools come with
# `make test` and `make deps`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

# The demo user that `make demo` creates on the stand-in service.
DEMO_USER     ?= demo
DEMO_PASSWORD ?= demo-pass
export DEMO_USER DEMO_PASSWORD

# What configuring and building need: the agent, the stand-in and the tests' libraries (CMake
# configures the tests' targets too). This is all that `make build` and `make demo` install.
BUILD_PACKAGES = g++ cmake ninja-build pkg-config make \
                 libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
                 libcpp-httplib-dev libpugixml-dev zlib1g-dev libsqlite3-dev
# What `make package` adds: dpkg-shlibdeps, which works out the package's dependencies, and
# file, with which CPack finds the binaries to give it. lintian checks the package when it is
# there (make deps).
PACKAGE_PACKAGES = dpkg-dev file
FORMAT_PACKAGES = clang-format
LINT_PACKAGES = clang-tidy-19
# The tests' tools: what the suite runs (servers the tests start on 127.0.0.1, whose system
# services are disabled when tools/install-packages.sh installs them, and a browser for the
# stand-in's page), then the fuzzers' compiler and lintian.
SUITE_PACKAGES = openssl tinyproxy nginx-light procps time curl inotify-tools chromium
TEST_PACKAGES = $(SUITE_PACKAGES) lintian clang-19 libclang-rt-19-dev

# Every Debian package the build, the tests, the package and the demo need.
APT_PACKAGES = $(BUILD_PACKAGES) $(PACKAGE_PACKAGES) $(FORMAT_PACKAGES) $(LINT_PACKAGES) $(TEST_PACKAGES)

# The project's own checks (make test, make lint, CI) build with warnings as errors, with the
# compilers they were tried with; a plain build shows warnings and goes on. Switching the
# setting in a build folder rebuilds it, so the checks turn it on and nothing turns it off.
WERROR_ON = -DDRAVEL_WERROR=ON

.PHONY: all deps deps-build build build-everything build-asan build-tsan test test-release test-asan \
        test-tsan check-release check-asan check-tsan \
        format lint package demo bench clean

all: build

deps:
	@tools/install-packages.sh $(APT_PACKAGES)

deps-build:
	@tools/install-packages.sh $(BUILD_PACKAGES)

# The packages are order-only: they come first, but do not force CMake to configure again
# every time.
$(BUILD)/build.ninja: | deps-build
	cmake -S . -B $(BUILD) -G Ninja

# The agent alone: the default target of the build, and the quick loop of its developer.
build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The agent, the stand-in, the tests and the benchmarks' helpers.
build-everything: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target everything

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRAVEL_SANITIZE=ON $(WERROR_ON)

# What the suite runs under the sanitizers: the tests, which bring the agent and the stand-in.
build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake -S . -B $(ASAN_BUILD) $(WERROR_ON) > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target dravel_tests

$(TSAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRAVEL_SANITIZE_THREAD=ON

# The in-process tests under ThreadSanitizer: the library and the tests, not the programs.
build-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake -S . -B $(TSAN_BUILD) $(WERROR_ON) > /dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target dravel_thread_tests

# check-* run a suite that is already built; test-* build it first. Most tests spend their time
# waiting on the agent and its peers (the watch mode settles each file for half a second), so
# twice as many run at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

check-release:
	ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300

check-asan:
	ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300

test-release: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) $(WERROR_ON) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target everything
	$(MAKE) --no-print-directory check-release

test-asan: build-asan
	$(MAKE) --no-print-directory check-asan

check-tsan:
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300

test-tsan: build-tsan
	$(MAKE) --no-print-directory check-tsan

# The four suites (plain, address and thread sanitizers, fuzz smoke) are built and run side by
# side: a suite that is built runs while the others still compile, so the cores are never idle.
# Each make target's output is shown whole when it ends.
test: deps
	$(MAKE) --no-print-directory --output-sync=target -j 4 test-release test-asan test-tsan test-fuzz

format:
	@tools/install-packages.sh $(FORMAT_PACKAGES)
	find src tests standin bench -name '*.cpp' -o -name '*.h' | xargs -r clang-format -i

# clang-tidy with the checks of .clang-tidy over the agent, the stand-in and the tests (with
# tests/.clang-tidy); any finding, and any compiler warning clang gives, fails. The include
# directions of src/ are checked first. clang-tidy reads each file on its own, so its build
# folder compiles the test files one by one, without the batches and precompiled headers of
# the others; it is only configured, never built.
LINT_BUILD ?= build-lint
lint: deps-build
	@tools/install-packages.sh $(LINT_PACKAGES)
	tests/layers.sh src
	cmake -S . -B $(LINT_BUILD) -G Ninja $(WERROR_ON) -DDRAVEL_TESTS_UNITY=OFF \
	  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON > /dev/null
	run-clang-tidy-19 -p $(LINT_BUILD) -quiet -j $(JOBS) '$(CURDIR)/(src|standin|tests)/.*\.cpp$$'

# build/dravelagent_VERSION_ARCH.deb with the agent, its manual page and its bash completion,
# then checked by lintian (when installed): an error or a warning fails the target. Root is
# allowed to run it without lintian's warning about it.
package: deps-build $(BUILD)/build.ninja
	@tools/install-packages.sh $(PACKAGE_PACKAGES)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) --target package
	@deb=$$(ls -t $(BUILD)/dravelagent_*.deb | head -n 1); \
	if command -v lintian > /dev/null; then \
	  echo "lintian $$deb"; lintian --fail-on error,warning $(if $(filter 0,$(shell id -u)),--allow-root) "$$deb"; \
	else \
	  echo "lintian is not installed: $$deb was not checked"; \
	fi

# The demo needs only the agent and the stand-in, not the tests and the benchmarks.
demo: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target dravelAgent quillmoor-standin
	DEMO_BUILD=$(abspath $(BUILD)) demo/run.sh

# Only what the benchmarks run is built, so that a clean clone has its figures in minutes. Its
# settings come from the environment (bench/run.sh lists them): on a shared machine, for one,
# BENCH_CPUS=11-14 keeps the whole run to those cores.
bench: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target dravelAgent bench_sink bench_measure bench_relay
	bench/run.sh

# ---- The build matrix -------------------------------------------------------------------------
# What CI adds to `make lint` and `make test`: the Release build of everything with GCC and with
# clang (the suite runs on the clang one; `make test` already runs it on GCC's RelWithDebInfo),
# and Debian 13 (GCC 14, libcurl 8) in a chroot that tools/debian13.sh bootstraps from Debian's
# archive and keeps in DEBIAN13_ROOT: everything built there in Release and the suite run, then
# the package built here installed there and run. The chroot needs root.
RELEASE_GCC_BUILD   ?= build-release-gcc
RELEASE_CLANG_BUILD ?= build-release-clang
RELEASE_GCC_CXX     ?= g++
RELEASE_CLANG_CXX   ?= clang++-19
MATRIX_PACKAGES      = debootstrap
# What the Debian 13 chroot holds: what building and the suite need, and the authorities that
# its apt and the tests' TLS clients trust.
export DEBIAN13_PACKAGES = $(BUILD_PACKAGES) $(SUITE_PACKAGES) ca-certificates

.PHONY: matrix deps-matrix release-gcc release-clang debian13 debian13-prepare

deps-matrix:
	@tools/install-packages.sh $(MATRIX_PACKAGES)

release-gcc: deps
	cmake -S . -B $(RELEASE_GCC_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_COMPILER=$(RELEASE_GCC_CXX) $(WERROR_ON) > /dev/null
	cmake --build $(RELEASE_GCC_BUILD) -j $(JOBS) --target everything

release-clang: deps
	cmake -S . -B $(RELEASE_CLANG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_COMPILER=$(RELEASE_CLANG_CXX) $(WERROR_ON) > /dev/null
	cmake --build $(RELEASE_CLANG_BUILD) -j $(JOBS) --target everything
	ctest --test-dir $(RELEASE_CLANG_BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300

debian13-prepare: deps-matrix
	tools/debian13.sh prepare

debian13: debian13-prepare package
	JOBS=$(JOBS) tools/debian13.sh check $$(ls -t $(BUILD)/dravelagent_*.deb | head -n 1)

matrix: release-gcc release-clang debian13

# ---- Fuzzing and the soak --------------------------------------------------------------------
# The fuzz targets are built by clang with its libFuzzer runtime, in a build folder of their own
# that compiles only the parsers they reach. `make fuzz` runs each for FUZZ_SECONDS; the smoke in
# `make test` runs each for FUZZ_SMOKE_SECONDS after its seeds and kept regression inputs.
FUZZ_BUILD         ?= build-fuzz
FUZZ_CXX           ?= clang++-19
FUZZ_SECONDS       ?= 60
FUZZ_SMOKE_SECONDS ?= 5

.PHONY: fuzz fuzz-build test-fuzz check-fuzz soak

fuzz-build: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DFUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_SECONDS) $(WERROR_ON) > /dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	for binary in $(FUZZ_BUILD)/fuzz_*; do \
	  fuzz/run.sh $${binary##*/fuzz_} $(FUZZ_SECONDS) $$binary $(FUZZ_BUILD) || exit 1; \
	done

check-fuzz:
	ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure

test-fuzz: fuzz-build
	$(MAKE) --no-print-directory check-fuzz

# The watch mode against the stand-in for a few minutes (soak/watch_soak.sh tells its settings).
soak: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target dravelAgent quillmoor-standin
	soak/watch_soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(LINT_BUILD) $(RELEASE_GCC_BUILD) \
	  $(RELEASE_CLANG_BUILD) demo/work
