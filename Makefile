# The two commands: `make run` builds and starts the demo, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure clean screenshots bench package matrix

configure:
	tools/install-deps build $(DEPS)
	cmake -S . -B $(BUILD) -DPALCYCLE_TESTS=$(if $(filter test bench,$(DEPS)),ON,OFF) \
	      -DPALCYCLE_WERROR=$(if $(filter test,$(DEPS)),ON,OFF)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/palcycle

# Everything, then the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test: DEPS = test
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD)-sanitize -DPALCYCLE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPALCYCLE_WERROR=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS) --target unit_tests
	ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS) -L unit

# Pictures of the real program for the README, from a private X server.
screenshots: DEPS = test
screenshots: build
	mkdir -p docs
	$(BUILD)/tests/e2e/screenshots docs

bench: DEPS = bench
bench: build
	$(BUILD)/bench/colour_bench
	$(BUILD)/bench/demo_figures
	$(BUILD)/bench/wayland_figures

# The Debian package, in $(BUILD)-package/: Debian's hardened build flags, the same bytes from
# any clone, and lintian-clean. MAINTAINER='Full Name <address>' and HOMEPAGE=URL fill in those
# fields.
package:
	tools/install-deps build package
	packaging/build-deb $(BUILD)-package $(if $(MAINTAINER),'-DPALCYCLE_MAINTAINER=$(MAINTAINER)') \
	    $(if $(HOMEPAGE),'-DPALCYCLE_HOMEPAGE=$(HOMEPAGE)')

# Builds with tests on and warnings as errors, one directory each: GCC Release and Clang Debug as
# CI does, or any COMPILER:BUILD_TYPE list given as MATRIX (None takes Debian's build flags).
MATRIX ?= g++:Release clang++:Debug
matrix:
	tools/install-deps build test matrix
	tools/build-matrix $(MATRIX)

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-package build-matrix-*
