# The two commands: `make run` builds and starts the demo, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure clean screenshots bench package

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

# A Debian package of the program and its manual page, in build/.
package: DEPS = package
package: build
	cd $(BUILD) && cpack -G DEB
	dpkg-deb -f $(BUILD)/palcycle_*.deb Depends | grep -q liballegro4.4
	dpkg-deb -c $(BUILD)/palcycle_*.deb | grep -q 'usr/share/man/man6/palcycle.6.gz'

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize
