# `make run`: set up, build what it starts, start the development backend and the app against it.
# `make dev`: the same, with the page served live by its development server (reloads on edits).
# `make test`: set up, build everything, run every test (ctest: unit, integration, platform, end to
# end; vitest).
# `make bench`: set up, build, run every benchmark against its target (several minutes; scripts/bench.sh).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build build-run run dev test test-native test-web bench clean

all: build

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Only the app, the development backend, the stand-in tools and the demo packages (the CMake
# target hub_run): the tests and benchmarks are most of a fresh build and are not run here.
build-run: configure
	cmake --build $(BUILD) -j$(JOBS) --target hub_run

run: build-run
	bash scripts/run-dev.sh $(BUILD)

dev: build-run
	bash scripts/run-dev.sh $(BUILD) --dev-server

test: build
	$(MAKE) --no-print-directory test-web
	$(MAKE) --no-print-directory test-native

test-web:
	cd web && npm test

test-native:
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

bench: build
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) web/dist
