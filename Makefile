# The two commands: `make run` builds and starts the demo, `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure clean

configure:
	tools/install-deps build $(DEPS)
	cmake -S . -B $(BUILD) -DPALCYCLE_TESTS=$(if $(filter test,$(DEPS)),ON,OFF)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/palcycle

test: DEPS = test
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
