# make run   - set up, build the library, the simulator and the tool, and run the demo against the
#              built-in simulated sensors
# make test  - set up, build and run the whole test suite
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# The makes that cmake --build starts print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all bootstrap configure build run test test-asan test-tsan bench soak fuzz fuzz-smoke format clean

all: build

bootstrap:
	@./scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only what the demo runs: the library, the simulator and the tool.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target yoxa yoxabase yoxa_tool
	@mkdir -p $(BUILD)/run && cd $(BUILD)/run && ../bin/yoxa demo

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="-DYOXA_SANITIZE=address,undefined"

# The threaded tests under ThreadSanitizer (only they are built).
test-tsan:
	@$(MAKE) --no-print-directory configure BUILD=build-tsan CMAKE_FLAGS="-DYOXA_SANITIZE=thread"
	@cmake --build build-tsan -j $(JOBS) --target yoxa_threaded_tests
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -L threaded -j $(JOBS)

# The soak program for SOAK_CYCLES cycles under AddressSanitizer (leaks included), then ThreadSanitizer;
# SOAK_PROCESSES runs them as that many processes side by side (see scripts/soak).
SOAK_CYCLES ?= 1000
SOAK_PROCESSES ?= 1
soak:
	@$(MAKE) --no-print-directory configure BUILD=build-asan CMAKE_FLAGS="-DYOXA_SANITIZE=address,undefined"
	@cmake --build build-asan -j $(JOBS) --target yoxa_soak
	@./scripts/soak build-asan/bin/yoxa_soak $(SOAK_CYCLES) $(SOAK_PROCESSES)
	@$(MAKE) --no-print-directory configure BUILD=build-tsan CMAKE_FLAGS="-DYOXA_SANITIZE=thread"
	@cmake --build build-tsan -j $(JOBS) --target yoxa_soak
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./scripts/soak build-tsan/bin/yoxa_soak $(SOAK_CYCLES) $(SOAK_PROCESSES)

# Every fuzz target for FUZZ_SECONDS each, or FUZZ_RUNS executions if that comes first (clang,
# libFuzzer); fuzz-smoke is CI's short run.
FUZZ_SECONDS ?= 600
fuzz: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYOXA_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@FUZZ_RUNS=$(FUZZ_RUNS) ./scripts/fuzz build-fuzz $(FUZZ_SECONDS)

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b; done

format:
	@git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	@rm -rf build build-asan build-tsan build-fuzz
