# Front door of the build: installs what is missing, configures CMake with Ninja, builds, runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

BUILD_PACKAGES = cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libidn2-dev libgtest-dev
PEER_PACKAGES  = python3 python3-websockets nginx-light tinyproxy microsocks libnss-wrapper openssl ca-certificates
FUZZ_PACKAGES  = clang-16 libclang-rt-16-dev
PACKAGE_PACKAGES = dpkg-dev file lintian groff-base man-db

# The architecture to build for (see the cross section at the end); this machine's own by default.
HOST_ARCH   := $(shell dpkg --print-architecture 2>/dev/null)
ARCH        ?= $(HOST_ARCH)
CROSS_ARCHES = arm64 armhf
TEST_CROSS_ARCHES ?= $(filter-out $(HOST_ARCH),$(CROSS_ARCHES))
CROSS        = $(filter-out $(HOST_ARCH),$(ARCH))
CROSS_BUILD ?= build-$(ARCH)

triplet_arm64 = aarch64-linux-gnu
triplet_armhf = arm-linux-gnueabihf
qemu_arm64    = /usr/bin/qemu-aarch64-static
qemu_armhf    = /usr/bin/qemu-arm-static
CROSS_TOOLCHAIN  = $(CURDIR)/cmake/toolchains/$(triplet_$(ARCH)).cmake
CROSS_CMAKE_ARGS = $(if $(CROSS),-DCMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN))

.PHONY: all build test test-asan demo deps-build deps-test deps-fuzz clean

all: build

# Installs the Debian packages named in $(1) that are missing (as root), or says how to.
define ensure_packages
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing: $$missing"; \
	    (apt-get install -y --no-install-recommends $$missing || \
	     (apt-get update && apt-get install -y --no-install-recommends $$missing)) >/dev/null || exit 1; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y --no-install-recommends $$missing"; exit 1; \
	  fi; \
	fi
endef

deps-build:
	$(call ensure_packages,$(BUILD_PACKAGES))

deps-test: deps-build
	$(call ensure_packages,$(PEER_PACKAGES))

deps-fuzz: deps-build
	$(call ensure_packages,$(FUZZ_PACKAGES))

build: deps-build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test, real peers included, then the same suites under ASan and UBSan.
test: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan
	FUZZ_SEED=1 $(MAKE) fuzz FUZZ_TIME=$(FUZZ_SMOKE_TIME)
	$(foreach a,$(TEST_CROSS_ARCHES),$(MAKE) test-cross ARCH=$(a) &&) true

test-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPRINTER_CLIENT_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  SOAK_CYCLES=$(ASAN_SOAK_CYCLES) ctest --output-on-failure -j $(JOBS)

# The client against a local demo push server; Ctrl-C ends both.
demo: deps-test build
	@setsid /usr/bin/python3 demo/push_server.py --host 127.0.0.1 --port 8085 --path /ws & server=$$!; \
	trap 'kill $$server 2>/dev/null; wait $$server 2>/dev/null' EXIT; \
	trap '' INT; \
	for i in $$(seq 50); do /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8085), 1)' 2>/dev/null && break; sleep 0.1; done; \
	(trap - INT; exec ./$(BUILD)/printer-client); status=$$?; \
	echo "printer-client exited with status $$status"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# The Debian package, built the way Debian builds (build type None, so that the flags of
# dpkg-buildflags rule, hardening included) without the tests, made by CPack into
# $(PKG_BUILD)/printer-client_VERSION_ARCH.deb and then judged by lintian.
# With ARCH=arm64 or ARCH=armhf (see the cross section below) the same, cross-built, into
# $(PKG_BUILD) = build-package-ARCH, with flags and dependencies computed for that architecture.
PKG_BUILD ?= $(if $(CROSS),build-package-$(ARCH),build-package)
PKG_FLAGS  = DEB_HOST_ARCH=$(ARCH) DEB_BUILD_MAINT_OPTIONS=hardening=+all

.PHONY: package deps-package clean-package

deps-package: deps-build
	$(call ensure_packages,$(PACKAGE_PACKAGES))

package: deps-package $(if $(CROSS),deps-cross)
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DPRINTER_CLIENT_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr $(CROSS_CMAKE_ARGS) \
	  -DCMAKE_CXX_FLAGS="$$($(PKG_FLAGS) dpkg-buildflags --get CPPFLAGS) $$($(PKG_FLAGS) dpkg-buildflags --get CXXFLAGS) -DNDEBUG" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(PKG_FLAGS) dpkg-buildflags --get LDFLAGS)" $(CMAKE_ARGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/printer-client_*.deb
	cd $(PKG_BUILD) && DEB_HOST_ARCH=$(ARCH) cpack -G DEB
	lintian --allow-root --fail-on error $(PKG_BUILD)/printer-client_*.deb
	@echo "package: $$(ls $(PKG_BUILD)/printer-client_*.deb)"

# The package test in `make test` needs the Debian packaging tools too.
test: deps-package

clean: clean-package
clean-package:
	rm -rf build-package $(foreach a,$(CROSS_ARCHES),build-package-$(a))

# Fuzzing: every harness in fuzz/ under libFuzzer with ASan and UBSan, FUZZ_TIME seconds each,
# one after the other. `make test` runs it for FUZZ_SMOKE_TIME seconds per harness.
FUZZ_BUILD      ?= build-fuzz
FUZZ_TIME       ?= 60
FUZZ_SMOKE_TIME ?= 5
FUZZ_CXX        ?= clang++-16
# The soak test's cycle count under ASan (a knob for slower machines; 5000 takes about 20 s here).
ASAN_SOAK_CYCLES ?= 5000
# libstdc++ 12 turns <expected> on only when __cpp_concepts >= 202002L; clang 16 has what it
# needs (conditionally trivial special members) but still reports 201907L.
FUZZ_CXXFLAGS = -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link

.PHONY: fuzz fuzz-build
fuzz-build: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPRINTER_CLIENT_SANITIZE=ON -DPRINTER_CLIENT_FUZZ=ON -DPRINTER_CLIENT_TESTS=OFF \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

clean: clean-fuzz
clean-fuzz:
	rm -rf $(FUZZ_BUILD)

# Other architectures of branch devices, built here with Debian's cross toolchains
# (crossbuild-essential-ARCH) and the target's libraries from Debian multiarch (PACKAGE:ARCH);
# the target's programs run under qemu-user, called explicitly through
# CMAKE_CROSSCOMPILING_EMULATOR (no binfmt registration needed).
#   make test-cross ARCH=arm64     build into build-arm64, run the suites emulated (all but
#                                  CROSS_NATIVE_ONLY), then the client against the demo server
#   make package ARCH=armhf        build-package-armhf/printer-client_VERSION_armhf.deb
# ARCH defaults to this machine's own architecture; `make test` runs test-cross for each of
# TEST_CROSS_ARCHES after the native passes. (ARCH and the rest are set at the top.)

# libstdc++6:ARCH too: the cross compiler's own copy lives outside the multiarch paths, where
# neither the emulated loader nor dpkg-shlibdeps looks.
CROSS_PACKAGES = crossbuild-essential-$(ARCH) qemu-user-static libstdc++6:$(ARCH) \
                 libssl-dev:$(ARCH) zlib1g-dev:$(ARCH) libidn2-dev:$(ARCH) libgtest-dev:$(ARCH)

# Under emulation the tests start target programs (the client, or the test executable again in
# a child role) through the emulator too: PC_TEST_EMULATOR names it to the test support. These
# few still run natively only, each entry a test name or, ending in a dot, a whole suite:
#  - the argument-vector scrubbing checks: /proc/PID/cmdline of an emulated program shows the
#    emulator's own copy of the arguments, which the emulated client cannot reach;
#  - the dial with several addresses per name: it preloads the build machine's nss_wrapper
#    into its child, which a target program cannot load;
#  - the stuck log: it starts the client through setpriv, a build-machine program whose exec
#    of a target program the kernel refuses.
CROSS_NATIVE_ONLY = \
  CommandLine.SecretsAreScrubbedFromTheArgumentVector \
  Secrets.NoLogLineAndNoCommandLineShowsACredential \
  DialTCP.SeveralAddressesForOneName \
  Streams.StuckLogNeitherHoldsOffTheStopNorThePongs
# Whole groups by CTest label (a regular expression) that run natively only: the suites that
# build a bad network in namespaces of their own test the host's own kernel, which emulation
# does not change, and start the client through tools (ip, nft, nss_wrapper) of the build
# machine. Empty runs every label.
CROSS_NATIVE_ONLY_LABELS = netns
empty :=
space := $(empty) $(empty)
CROSS_NATIVE_ONLY_REGEX = ^($(subst $(space),|,$(subst .,\.,$(strip $(CROSS_NATIVE_ONLY)))))

.PHONY: deps-cross build-cross test-cross check-arch clean-cross

check-arch:
	@case " $(HOST_ARCH) $(CROSS_ARCHES) " in *" $(ARCH) "*) ;; \
	  *) echo "ARCH=$(ARCH): not one of $(HOST_ARCH) $(CROSS_ARCHES)"; exit 1;; esac

# The target architecture is added to dpkg's list (then the package lists updated) before its
# packages can be installed.
deps-cross: check-arch deps-build
	@if [ -n "$(CROSS)" ] && ! dpkg --print-foreign-architectures | grep -qx "$(ARCH)"; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "adding architecture $(ARCH)"; \
	    dpkg --add-architecture $(ARCH) && apt-get update >/dev/null || exit 1; \
	  else \
	    echo "missing architecture; run: sudo dpkg --add-architecture $(ARCH) && sudo apt-get update"; exit 1; \
	  fi; \
	fi
	$(if $(CROSS),$(call ensure_packages,$(CROSS_PACKAGES)))

build-cross: deps-cross
	@[ -n "$(CROSS)" ] || { echo "build-cross: give ARCH=$(CROSS_ARCHES)"; exit 1; }
	cmake -S . -B $(CROSS_BUILD) -G Ninja $(CROSS_CMAKE_ARGS) $(CMAKE_ARGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)

test-cross: deps-test deps-package build-cross
	@start=$$(date +%s); \
	cd $(CROSS_BUILD) && PC_TEST_EMULATOR=$(qemu_$(ARCH)) \
	  ctest --output-on-failure -j $(JOBS) -E '$(CROSS_NATIVE_ONLY_REGEX)' \
	    $(if $(CROSS_NATIVE_ONLY_LABELS),-LE '$(CROSS_NATIVE_ONLY_LABELS)') || exit 1; \
	cd $(CURDIR) && tests/emulated_demo_run.sh $(qemu_$(ARCH)) $(CROSS_BUILD)/printer-client || exit 1; \
	echo "test-cross ARCH=$(ARCH): tests took $$(( $$(date +%s) - start )) s"

clean: clean-cross
clean-cross:
	rm -rf $(foreach a,$(CROSS_ARCHES),build-$(a))
