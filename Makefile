# The two commands: `make run` builds and starts the demo, `make test` builds and runs every test.
# Each has a build directory of its own, so that neither rebuilds the other's: build/ has the
# program alone, build-test/ the tests too, with warnings as errors.
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
# Given on the command line or in the environment, these reach build-deb through the
# environment: any character in them, quotes included, stays as it is.
export MAINTAINER HOMEPAGE

.PHONY: run test build configure test-build test-configure clean screenshots bench package matrix

configure:
	tools/install-deps build
	cmake -S . -B $(BUILD) -DPALCYCLE_TESTS=OFF -DPALCYCLE_WERROR=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/palcycle

# The tree of make test, make screenshots and make bench; DEPS adds the benchmark's packages.
test-configure:
	tools/install-deps build test $(DEPS)
	cmake -S . -B $(TEST_BUILD) -DPALCYCLE_TESTS=ON -DPALCYCLE_WERROR=ON

test-build: test-configure
	cmake --build $(TEST_BUILD) -j $(JOBS)

# Everything, then again under AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests,
# the whole program through one end-to-end case on every kind of server, which ends it with
# its keys so that the leak check runs at its exit, and the X11 backend's own tests.
SANITIZED_E2E = ModifiersAloneDoNotEndAWaitAndTwoKeysEndTheDemo|X11BackendOnXvfb
test: test-build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)
	cmake -S . -B build-sanitize -DPALCYCLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPALCYCLE_WERROR=ON
	cmake --build build-sanitize -j $(JOBS) --target unit_tests driver_tests palcycle e2e_tests \
		x11_backend_tests
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) -L unit
	ctest --test-dir build-sanitize --output-on-failure -R '$(SANITIZED_E2E)'

# Pictures of the real program for the README, from a private X server.
screenshots: test-build
	mkdir -p docs
	$(TEST_BUILD)/tests/e2e/screenshots docs

bench: DEPS = bench
bench: test-build
	$(TEST_BUILD)/bench/colour_bench
	$(TEST_BUILD)/bench/demo_figures
	$(TEST_BUILD)/bench/wayland_figures

# The Debian package, in build-package/: Debian's hardened build flags, the same bytes from any
# clone, and lintian-clean. MAINTAINER='Full Name <address>' and HOMEPAGE=URL fill in those
# fields.
package:
	tools/install-deps build package
	packaging/build-deb build-package $${MAINTAINER:+"-DPALCYCLE_MAINTAINER=$$MAINTAINER"} \
	    $${HOMEPAGE:+"-DPALCYCLE_HOMEPAGE=$$HOMEPAGE"}

# Builds with tests on and warnings as errors, one directory each: GCC Release and Clang Debug as
# CI does, or any COMPILER:BUILD_TYPE list given as MATRIX (None takes Debian's build flags).
MATRIX ?= g++:Release clang++:Debug
matrix:
	tools/install-deps build test matrix
	tools/build-matrix $(MATRIX)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-sanitize build-package build-matrix-*
