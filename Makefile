# The two commands: `make run` builds and starts the demo, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure clean screenshots bench

configure:
	tools/install-deps build $(DEPS)
	cmake -S . -B $(BUILD) -DPALCYCLE_TESTS=$(if $(DEPS),ON,OFF)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/palcycle

test: DEPS = test
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Pictures of the real program for the README, from a private X server.
screenshots: DEPS = test
screenshots: build
	mkdir -p docs
	$(BUILD)/tests/e2e/screenshots docs

bench: DEPS = bench
bench: build
	$(BUILD)/bench/cycle_rate

clean:
	rm -rf $(BUILD)
