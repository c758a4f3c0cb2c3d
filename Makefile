# Front door for building, testing, packaging and trying the agent. CMake and Ninja do the work;
# every target a user runs first installs the Debian packages that it needs and that are missing
# (tools/install-packages.sh): building needs only BUILD_PACKAGES, the tests' tools come with
# `make test` and `make deps`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

# The demo user that `make demo` creates on the stand-in service, and the stand-in's port: the
# same on every run, so that its page stays at one address (the next free port when another
# program holds it; 0 for any free port).
DEMO_USER     ?= demo
DEMO_PASSWORD ?= demo-pass
DEMO_PORT     ?= 8480
export DEMO_USER DEMO_PASSWORD DEMO_PORT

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
# stand-in's page, and bash-completion, in which a login shell completes the agent's options),
# then the fuzzers' compiler and lintian.
SUITE_PACKAGES = openssl tinyproxy nginx-light procps time curl inotify-tools chromium \
                 bash-completion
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
# Each suite's results as JUnit XML, in its build folder, for the summary that ends `make test`.
RESULTS = ctest-results.xml

check-release:
	ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300 --output-junit $(RESULTS)

check-asan:
	ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300 \
	  --output-junit $(RESULTS)

test-release: deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD) $(WERROR_ON) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target everything
	$(MAKE) --no-print-directory check-release

test-asan: build-asan
	$(MAKE) --no-print-directory check-asan

check-tsan:
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300 \
	  --output-junit $(RESULTS)

test-tsan: build-tsan
	$(MAKE) --no-print-directory check-tsan

# The four suites (plain, address and thread sanitizers, fuzz smoke) are built and run side by
# side: a suite that is built runs while the others still compile, so the cores are never idle.
# Each make target's output is shown whole when it ends. A failing suite does not stop the
# others (-k), and the last lines are one summary of all four (tools/test-summary.sh): each
# suite's passed, failed and skipped tests, each skipped test with its reason, and the totals.
# Results of an earlier run are removed first, so that a suite that does not get to its end
# shows as such.
SUITE_RESULTS = "plain=$(BUILD)/$(RESULTS)" "AddressSanitizer+UBSan=$(ASAN_BUILD)/$(RESULTS)" \
                "ThreadSanitizer=$(TSAN_BUILD)/$(RESULTS)" "fuzz smoke=$(FUZZ_BUILD)/$(RESULTS)"
test: deps
	@rm -f $(BUILD)/$(RESULTS) $(ASAN_BUILD)/$(RESULTS) $(TSAN_BUILD)/$(RESULTS) $(FUZZ_BUILD)/$(RESULTS)
	@status=0; \
	$(MAKE) --no-print-directory --output-sync=target -k -j 4 test-release test-asan test-tsan \
	  test-fuzz || status=$$?; \
	tools/test-summary.sh $(SUITE_RESULTS) || status=1; \
	exit $$status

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
# What the Debian 13 chroot holds: what building and the suite need (the completion test makes
# the package, so packaging's tools too), and the authorities that its apt and the tests' TLS
# clients trust.
export DEBIAN13_PACKAGES = $(BUILD_PACKAGES) $(PACKAGE_PACKAGES) $(SUITE_PACKAGES) ca-certificates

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

# The portable agent for x86_64, built here, runs the suite there too.
debian13: debian13-prepare package
	@tools/install-packages.sh $(PORTABLE_PACKAGES)
	JOBS=$(JOBS) tools/portable.sh tarball x86_64
	JOBS=$(JOBS) tools/debian13.sh check $$(ls -t $(BUILD)/dravelagent_*.deb | head -n 1) \
	  $$(ls -t $(BUILD)/dravelAgent-*-linux-x86_64.tar.gz | head -n 1)

matrix: release-gcc release-clang debian13

# ---- arm64 and the portable build ------------------------------------------------------------
# arm64: everything cross-built with Debian's cross compiler against its arm64 (multiarch)
# libraries, by the CMake toolchain file cmake/aarch64-linux-gnu.cmake. `make package-arm64`
# gives build-arm64/dravelagent_VERSION_arm64.deb, checked by lintian like the amd64 one;
# `make test-arm64` runs the plain suite there under qemu-user (tools/binfmt-arm64.sh hands
# arm64 programs to it through binfmt_misc, and needs root when the machine has not done so).
# The portable build (tools/portable.sh): build/dravelAgent-VERSION-linux-ARCH.tar.gz for
# x86_64 and aarch64, one binary that needs nothing of the system but glibc, with libcurl built
# from Debian's curl source; `make portable-check` runs the suite against it where the system's
# library folder holds glibc's files only.
ARM64_BUILD ?= build-arm64
ARM64_PACKAGES = g++-aarch64-linux-gnu binutils-aarch64-linux-gnu dpkg-dev file \
                 libcurl4-openssl-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 \
                 libcpp-httplib-dev:arm64 libpugixml-dev:arm64 zlib1g-dev:arm64 \
                 libsqlite3-dev:arm64 libnghttp2-dev:arm64
QEMU_PACKAGES = qemu-user-static
# What building libcurl from Debian's source takes: apt-get source and its unpacking, Debian's
# keyring, the autotools that remake the build files after Debian's patches, and the static
# libraries it is linked with (the arm64 ones come with ARM64_PACKAGES).
PORTABLE_PACKAGES = dpkg-dev debian-archive-keyring patch autoconf automake libtool make gcc \
                    libssl-dev libnghttp2-dev zlib1g-dev libc6-dev
# The tests that cannot pass under qemu-user: /proc/PID/cmdline of an emulated program is the
# emulator's own command line, which never shows the password the agent overwrote in its memory.
ARM64_QEMU_EXCLUDED = CommandLine.PasswordIsWipedFromTheVisibleCommandLine|SecretsTest.OneShotCommandLineHidesThePasswordWhileRunning

.PHONY: deps-arm64 build-arm64 package-arm64 test-arm64 deps-portable portable portable-check

deps-arm64:
	@tools/install-packages.sh $(BUILD_PACKAGES) $(ARM64_PACKAGES)

$(ARM64_BUILD)/build.ninja: | deps-arm64
	cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake $(WERROR_ON)

build-arm64: deps-arm64 $(ARM64_BUILD)/build.ninja
	cmake --build $(ARM64_BUILD) -j $(JOBS) --target everything

# dpkg-shlibdeps works out the arm64 libraries' packages when told the host architecture.
package-arm64: deps-arm64 $(ARM64_BUILD)/build.ninja
	cmake --build $(ARM64_BUILD) -j $(JOBS)
	DEB_HOST_ARCH=arm64 cmake --build $(ARM64_BUILD) --target package
	@deb=$$(ls -t $(ARM64_BUILD)/dravelagent_*_arm64.deb | head -n 1); \
	if command -v lintian > /dev/null; then \
	  echo "lintian $$deb"; lintian --fail-on error,warning $(if $(filter 0,$(shell id -u)),--allow-root) "$$deb"; \
	else \
	  echo "lintian is not installed: $$deb was not checked"; \
	fi

test-arm64: build-arm64
	@tools/install-packages.sh $(SUITE_PACKAGES) $(QEMU_PACKAGES)
	tools/binfmt-arm64.sh
	ctest --test-dir $(ARM64_BUILD) -j $(TEST_JOBS) --output-on-failure --timeout 300 \
	  -E '^($(ARM64_QEMU_EXCLUDED))$$'

deps-portable:
	@tools/install-packages.sh $(BUILD_PACKAGES) $(PORTABLE_PACKAGES) $(ARM64_PACKAGES)

portable: deps-portable
	JOBS=$(JOBS) tools/portable.sh tarball x86_64
	JOBS=$(JOBS) tools/portable.sh tarball aarch64

portable-check: deps-portable
	@tools/install-packages.sh $(SUITE_PACKAGES)
	JOBS=$(JOBS) tools/portable.sh check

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
	ctest --test-dir $(FUZZ_BUILD) -j $(JOBS) --output-on-failure --output-junit $(RESULTS)

test-fuzz: fuzz-build
	$(MAKE) --no-print-directory check-fuzz

# The watch mode against the stand-in for a few minutes (soak/watch_soak.sh tells its settings).
soak: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target dravelAgent quillmoor-standin
	soak/watch_soak.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(LINT_BUILD) $(RELEASE_GCC_BUILD) \
	  $(RELEASE_CLANG_BUILD) $(ARM64_BUILD) build-portable-* demo/work
