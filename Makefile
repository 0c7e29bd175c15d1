# Front door of the build: installs what is missing, configures CMake with Ninja, builds, runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

BUILD_PACKAGES = cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libidn2-dev libgtest-dev
PEER_PACKAGES  = python3 python3-websockets nginx-light tinyproxy microsocks libnss-wrapper openssl ca-certificates nftables
FUZZ_PACKAGES  = clang-16 libclang-rt-16-dev
PACKAGE_PACKAGES = dpkg-dev file lintian groff-base man-db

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

test-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPRINTER_CLIENT_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  SOAK_CYCLES=$(ASAN_SOAK_CYCLES) ctest --output-on-failure -j $(JOBS) $(ASAN_CTEST_ARGS)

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
PKG_BUILD ?= build-package
PKG_FLAGS  = DEB_BUILD_MAINT_OPTIONS=hardening=+all

.PHONY: package deps-package clean-package

deps-package: deps-build
	$(call ensure_packages,$(PACKAGE_PACKAGES))

package: deps-package
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DPRINTER_CLIENT_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$($(PKG_FLAGS) dpkg-buildflags --get CPPFLAGS) $$($(PKG_FLAGS) dpkg-buildflags --get CXXFLAGS) -DNDEBUG" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(PKG_FLAGS) dpkg-buildflags --get LDFLAGS)" $(CMAKE_ARGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/printer-client_*.deb
	cd $(PKG_BUILD) && cpack -G DEB
	lintian --allow-root --fail-on error $(PKG_BUILD)/printer-client_*.deb
	@echo "package: $$(ls $(PKG_BUILD)/printer-client_*.deb)"

# The package test in `make test` needs the Debian packaging tools too.
test: deps-package

clean: clean-package
clean-package:
	rm -rf $(PKG_BUILD)

# Fuzzing: every harness in fuzz/ under libFuzzer with ASan and UBSan, FUZZ_TIME seconds each,
# one after the other. `make test` runs it for FUZZ_SMOKE_TIME seconds per harness.
FUZZ_BUILD      ?= build-fuzz
FUZZ_TIME       ?= 60
FUZZ_SMOKE_TIME ?= 5
FUZZ_CXX        ?= clang++-16
# The ASan pass leaves out the tests labelled slow: they wait out the kernel's keep-alive and
# user timeouts (30 to 60 s each) and run no client code that the faster namespace tests do not
# run too. `make test-asan ASAN_CTEST_ARGS=` runs them as well.
ASAN_CTEST_ARGS ?= -LE slow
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
