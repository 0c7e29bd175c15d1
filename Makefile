# Front door of the build: installs what is missing, configures CMake with Ninja, builds, runs.
# `make help` lists the targets. Every variable is defined in Settings, before any target
# uses it; override one on the command line (make JOBS=1 WERROR=0 check).

.DEFAULT_GOAL := all

# ==== Settings ================================================================================

# The architecture to build for: this machine's own, or another one of branch devices
# (ARCH=arm64, ARCH=armhf; see the group "Other architectures").
HOST_ARCH    := $(shell dpkg --print-architecture 2>/dev/null)
ARCH         ?= $(HOST_ARCH)
CROSS_ARCHES  = arm64 armhf
CROSS         = $(filter-out $(HOST_ARCH),$(ARCH))

# Build trees: the normal one (build, check, test, demo), the ASan+UBSan one, the package's
# (one per architecture), the fuzzers', a cross build's.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
PKG_BUILD   ?= $(if $(CROSS),build-package-$(ARCH),build-package)
FUZZ_BUILD  ?= build-fuzz
CROSS_BUILD ?= build-$(ARCH)

JOBS       ?= $(shell nproc)
# Extra arguments for every CMake configure, after ours, so they win.
CMAKE_ARGS ?=
# 1: compiler warnings are errors, as in CI and the package build. 0: for a newer compiler
# whose new warnings this tree does not know yet.
WERROR     ?= 1
CMAKE_COMMON = -DPRINTER_CLIENT_WERROR=$(if $(filter 0,$(WERROR)),OFF,ON) $(CMAKE_ARGS)
# Every header compiled alone in its layer's view proves the layers once, in the normal build;
# the other build trees leave that out.
NO_HEADER_CHECKS = -DPRINTER_CLIENT_HEADER_CHECKS=OFF
# Configures the normal build tree (build and check share it).
CONFIGURE_BUILD = cmake -S . -B $(BUILD) -G Ninja $(CMAKE_COMMON)

# The native pass of `make test` runs JOBS suites at a time (CTest's "cpus" pool, one slot each)
# and beside them up to this many netns-slow suites, which spend their minutes waiting for the
# kernel's keep-alive timers and a silent name server, each in a network namespace of its own.
NETNS_SLOW_JOBS ?= 24

# The soak test's cycle count under ASan (a knob for slower machines; 5000 takes about 20 s here).
ASAN_SOAK_CYCLES ?= 5000
# The ASan pass leaves out the namespace suites that wait out the kernel's keep-alive and user
# timeouts (30 to 60 s each): they run no client code that the faster namespace suites do not
# run too. `make test-asan ASAN_CTEST_ARGS=` runs them as well.
ASAN_CTEST_ARGS ?= -LE netns-slow

# The fleet bench (bench/fleet.sh): its options (make fleet FLEET_ARGS='-n 500 --cert rsa --runs 2')
# and where its picture goes.
FLEET_ARGS ?=
FLEET_PLOT ?= $(BUILD)/fleet.png

# Fuzzing: each harness runs FUZZ_TIME seconds; `make test` runs it FUZZ_SMOKE_TIME seconds.
FUZZ_TIME       ?= 60
FUZZ_SMOKE_TIME ?= 5
FUZZ_CXX        ?= clang++-16
# libstdc++ 12 turns <expected> on only when __cpp_concepts >= 202002L; clang 16 has what it
# needs (conditionally trivial special members) but still reports 201907L.
FUZZ_CXXFLAGS = -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link

# The package is built with Debian's hardening flags, for the architecture it is built for.
PKG_FLAGS = DEB_HOST_ARCH=$(ARCH) DEB_BUILD_MAINT_OPTIONS=hardening=+all

# Cross builds: Debian's cross compilers (crossbuild-essential-ARCH), the target's libraries
# from Debian multiarch (PACKAGE:ARCH), target programs run under qemu-user, called explicitly
# through CMAKE_CROSSCOMPILING_EMULATOR (no binfmt registration needed).
triplet_arm64 = aarch64-linux-gnu
triplet_armhf = arm-linux-gnueabihf
qemu_arm64    = /usr/bin/qemu-aarch64-static
qemu_armhf    = /usr/bin/qemu-arm-static
CROSS_CMAKE_ARGS = $(if $(CROSS),-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(triplet_$(ARCH)).cmake)
# `make test` runs test-cross for each of these after the native passes (empty: none).
TEST_CROSS_ARCHES ?= $(filter-out $(HOST_ARCH),$(CROSS_ARCHES))

# Under emulation the tests start target programs (the client, or the test executable again in
# a child role) through the emulator too: PC_TEST_EMULATOR names it to the test support. A test
# that runs natively only says so in its name, which ends (its suite's or its own) in NativeOnly,
# with the reason beside it in its source (tests/README.md); this regular expression finds them.
CROSS_NATIVE_ONLY_REGEX = NativeOnly([./]|$$)
# Whole groups by CTest label (a regular expression) that run natively only: the suites that
# build a bad network in namespaces of their own test the host's own kernel, which emulation
# does not change, and start the client through tools (ip, nft, nss_wrapper) of the build
# machine. Empty runs every label.
CROSS_NATIVE_ONLY_LABELS = netns

# Debian packages each group of targets needs.
# go-md2man makes the manual page from docs/operating.md in every build.
BUILD_PACKAGES   = cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libidn2-dev libgtest-dev go-md2man
PEER_PACKAGES    = python3 python3-websockets nginx-light tinyproxy microsocks libnss-wrapper openssl ca-certificates \
                   nftables
FUZZ_PACKAGES    = clang-16 libclang-rt-16-dev
FLEET_PACKAGES   = nginx-light python3 python3-websockets openssl tcpdump gnuplot-nox iproute2 procps
PACKAGE_PACKAGES = dpkg-dev file lintian groff-base man-db
# libstdc++6:ARCH too: the cross compiler's own copy lives outside the multiarch paths, where
# neither the emulated loader nor dpkg-shlibdeps looks.
CROSS_PACKAGES   = crossbuild-essential-$(ARCH) qemu-user-static libstdc++6:$(ARCH) \
                   libssl-dev:$(ARCH) zlib1g-dev:$(ARCH) libidn2-dev:$(ARCH) libgtest-dev:$(ARCH)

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

# ==== Targets =================================================================================
# A target documented with `## text` on its line shows in `make help`; `##@ Name` starts a group.

##@ Start here
.PHONY: help demo

help: ## this list
	@awk 'BEGIN { FS = ":.*## " } \
	  /^##@ / { printf "\n%s\n", substr($$0, 5) } \
	  /^[a-zA-Z0-9_.-]+:.*## / { printf "  %-14s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

# Ctrl-C ends both.
demo: deps-test build ## build, then run the client against a local demo push server
	@setsid /usr/bin/python3 demo/push_server.py --host 127.0.0.1 --port 8085 --path /ws & server=$$!; \
	trap 'kill $$server 2>/dev/null; wait $$server 2>/dev/null' EXIT; \
	trap '' INT; \
	for i in $$(seq 50); do /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8085), 1)' 2>/dev/null && break; sleep 0.1; done; \
	(trap - INT; exec ./$(BUILD)/printer-client); status=$$?; \
	echo "printer-client exited with status $$status"

##@ Build
.PHONY: all build deps-build

all: build ## the same as build (the default)

build: deps-build ## configure and build everything in $(BUILD), tests included
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS)

deps-build: ## install the packages a build needs
	$(call ensure_packages,$(BUILD_PACKAGES))

##@ Tests
.PHONY: check test test-asan test-netns deps-test

# Builds and runs only the quick tiers, in the normal build tree (the tiers: tests/README.md).
check: deps-build ## the quick tests only (CTest labels unit and process), in $(BUILD): the loop while coding
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target check-suites
	cd $(BUILD) && ctest -L '^(unit|process)$$' --output-on-failure -j $(JOBS)

# Every suite natively, real peers and the package included; then the same suites under ASan
# and UBSan; then each fuzz harness for a few seconds; then the suites of each architecture in
# TEST_CROSS_ARCHES under emulation.
test: deps-test build deps-package ## every suite, again under ASan+UBSan, a short fuzz run, then arm64 and armhf emulated
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %s}]}]}\n' $(JOBS) \
	  > $(BUILD)/cpus.json
	cd $(BUILD) && ctest --output-on-failure -j $$(( $(JOBS) + $(NETNS_SLOW_JOBS) )) --resource-spec-file cpus.json
	$(MAKE) test-asan
	FUZZ_SEED=1 $(MAKE) fuzz FUZZ_TIME=$(FUZZ_SMOKE_TIME)
	$(foreach a,$(TEST_CROSS_ARCHES),$(MAKE) test-cross ARCH=$(a) &&) true

test-asan: deps-test ## every suite under ASan+UBSan, in $(ASAN_BUILD)
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPRINTER_CLIENT_SANITIZE=ON $(NO_HEADER_CHECKS) $(CMAKE_COMMON)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  SOAK_CYCLES=$(ASAN_SOAK_CYCLES) ctest --output-on-failure -j $(JOBS) $(ASAN_CTEST_ARGS)

deps-test: deps-build ## install the real peers the tests run against
	$(call ensure_packages,$(PEER_PACKAGES))

# The namespace tiers (what they need: tests/README.md).
test-netns: deps-test build ## the network-namespace suites only (CTest labels netns*)
	cd $(BUILD) && ctest -L netns --output-on-failure -j $(JOBS)

##@ Benchmarks
.PHONY: fleet deps-fleet

# Real clients against nginx and a small backend on loopback; the server cut and brought back.
# Needs root; takes about 2 minutes per run and certificate kind at the default 1,000 clients.
fleet: deps-build deps-fleet ## the fleet bench: 1,000 clients, a server cut, the herd (FLEET_ARGS, FLEET_PLOT)
	$(CONFIGURE_BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target printer-client
	bench/fleet.sh --client $(BUILD)/printer-client --plot $(FLEET_PLOT) $(FLEET_ARGS)

deps-fleet: ## install what the fleet bench runs: nginx, python3-websockets, tcpdump, gnuplot
	$(call ensure_packages,$(FLEET_PACKAGES))

##@ Fuzzing
.PHONY: fuzz fuzz-build deps-fuzz

# Every harness in fuzz/ under libFuzzer with ASan and UBSan, one after the other.
fuzz: fuzz-build ## each fuzz harness for $(FUZZ_TIME) seconds
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_TIME)

fuzz-build: deps-fuzz ## build the libFuzzer harnesses with clang in $(FUZZ_BUILD)
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPRINTER_CLIENT_SANITIZE=ON -DPRINTER_CLIENT_FUZZ=ON -DPRINTER_CLIENT_TESTS=OFF $(NO_HEADER_CHECKS) \
	  "-DCMAKE_CXX_FLAGS=$(FUZZ_CXXFLAGS)" $(CMAKE_COMMON)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

deps-fuzz: deps-build ## install clang and its fuzzing runtime
	$(call ensure_packages,$(FUZZ_PACKAGES))

##@ Package
.PHONY: package deps-package

# Built the way Debian builds (build type None, so that the flags of dpkg-buildflags rule,
# hardening included) without the tests, made by CPack into
# $(PKG_BUILD)/printer-client_VERSION_ARCH.deb and then judged by lintian.
# With ARCH=arm64 or ARCH=armhf: cross-built, in build-package-ARCH, with flags and
# dependencies computed for that architecture.
package: deps-package $(if $(CROSS),deps-cross) ## the Debian package (for ARCH) in $(PKG_BUILD), checked by lintian
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DPRINTER_CLIENT_TESTS=OFF $(NO_HEADER_CHECKS) \
	  -DPRINTER_CLIENT_CONTRACT_CHECKS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr $(CROSS_CMAKE_ARGS) \
	  -DCMAKE_CXX_FLAGS="$$($(PKG_FLAGS) dpkg-buildflags --get CPPFLAGS) $$($(PKG_FLAGS) dpkg-buildflags --get CXXFLAGS) -DNDEBUG" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(PKG_FLAGS) dpkg-buildflags --get LDFLAGS)" $(CMAKE_COMMON)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/printer-client_*.deb
	cd $(PKG_BUILD) && DEB_HOST_ARCH=$(ARCH) cpack -G DEB
	lintian --allow-root --fail-on error $(PKG_BUILD)/printer-client_*.deb
	@echo "package: $$(ls $(PKG_BUILD)/printer-client_*.deb)"

deps-package: deps-build ## install the Debian packaging tools
	$(call ensure_packages,$(PACKAGE_PACKAGES))

##@ Other architectures (ARCH=arm64, ARCH=armhf)
.PHONY: test-cross build-cross deps-cross check-arch

# The suites (all but the NativeOnly tests and CROSS_NATIVE_ONLY_LABELS) under the emulator, then
# the emulated client against the demo server from connection to SIGTERM.
test-cross: deps-test deps-package build-cross ## the suites of ARCH under emulation, in build-ARCH
	@start=$$(date +%s); \
	cd $(CROSS_BUILD) && PC_TEST_EMULATOR=$(qemu_$(ARCH)) \
	  ctest --output-on-failure -j $(JOBS) -E '$(CROSS_NATIVE_ONLY_REGEX)' \
	    $(if $(CROSS_NATIVE_ONLY_LABELS),-LE '$(CROSS_NATIVE_ONLY_LABELS)') || exit 1; \
	cd $(CURDIR) && tests/emulated_demo_run.sh $(qemu_$(ARCH)) $(CROSS_BUILD)/printer-client || exit 1; \
	echo "test-cross ARCH=$(ARCH): tests took $$(( $$(date +%s) - start )) s"

build-cross: deps-cross ## configure and build everything for ARCH in build-ARCH
	@[ -n "$(CROSS)" ] || { echo "build-cross: give ARCH=$(CROSS_ARCHES)"; exit 1; }
	cmake -S . -B $(CROSS_BUILD) -G Ninja $(CROSS_CMAKE_ARGS) $(NO_HEADER_CHECKS) $(CMAKE_COMMON)
	cmake --build $(CROSS_BUILD) -j $(JOBS)

# The target architecture is added to dpkg's list (then the package lists updated) before its
# packages can be installed.
deps-cross: check-arch deps-build ## add ARCH to dpkg, install its cross compiler, libraries and qemu
	@if [ -n "$(CROSS)" ] && ! dpkg --print-foreign-architectures | grep -qx "$(ARCH)"; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "adding architecture $(ARCH)"; \
	    dpkg --add-architecture $(ARCH) && apt-get update >/dev/null || exit 1; \
	  else \
	    echo "missing architecture; run: sudo dpkg --add-architecture $(ARCH) && sudo apt-get update"; exit 1; \
	  fi; \
	fi
	$(if $(CROSS),$(call ensure_packages,$(CROSS_PACKAGES)))

check-arch:
	@case " $(HOST_ARCH) $(CROSS_ARCHES) " in *" $(ARCH) "*) ;; \
	  *) echo "ARCH=$(ARCH): not one of $(HOST_ARCH) $(CROSS_ARCHES)"; exit 1;; esac

##@ Cleaning
.PHONY: clean clean-package clean-fuzz clean-cross

clean: clean-package clean-fuzz clean-cross ## remove every build tree
	rm -rf $(BUILD) $(ASAN_BUILD)

clean-package: ## remove the packages' build trees
	rm -rf build-package $(foreach a,$(CROSS_ARCHES),build-package-$(a))

clean-cross: ## remove the cross build trees
	rm -rf $(foreach a,$(CROSS_ARCHES),build-$(a))

clean-fuzz: ## remove the fuzzers' build tree
	rm -rf $(FUZZ_BUILD)
