# The two commands of the README: `make demo` and `make test`. Each
# installs the Debian packages it needs, configures, builds and runs.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja
TSAN_TOOL = $(abspath $(BUILD))/tsan/tools/qcpack

BUILD_PACKAGES := cmake ninja-build g++ pkg-config libzstd-dev liblz4-dev libssl-dev libfuse3-dev
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libgmock-dev zstd lz4 clang libclang-rt-14-dev fuse3
BENCH_PACKAGES := $(TEST_PACKAGES) libbenchmark-dev python3-matplotlib valgrind

.PHONY: all demo test test-long bench fuzz release asan tsan clean deps-build deps-test deps-bench

all: release

deps-build:
	@bash scripts/install-deps.sh $(BUILD_PACKAGES)
deps-test:
	@bash scripts/install-deps.sh $(TEST_PACKAGES)
deps-bench:
	@bash scripts/install-deps.sh $(BENCH_PACKAGES)

release: deps-build
	cmake -S . -B $(BUILD)/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQCPACK_BUILD_TESTS=ON
	cmake --build $(BUILD)/release -j $(JOBS)

asan: deps-test
	cmake -S . -B $(BUILD)/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCPACK_SANITIZE=ON -DQCPACK_BUILD_TESTS=ON
	cmake --build $(BUILD)/asan -j $(JOBS)

tsan: deps-test
	cmake -S . -B $(BUILD)/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQCPACK_TSAN=ON \
	  -DQCPACK_BUILD_TESTS=ON -DQCPACK_BUILD_TOOLS=ON
	cmake --build $(BUILD)/tsan -j $(JOBS) --target qcpack_integration_tests qcpack_tool_tests qcpack_cli qcpack_read_fault

# The main job: pack a real directory tree, unpack it, compare. A build
# of its own without the tests, so the build packages are all it needs.
demo: deps-build
	cmake -S . -B $(BUILD)/demo $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQCPACK_BUILD_TESTS=OFF
	cmake --build $(BUILD)/demo -j $(JOBS) --target qcpack_cli
	bash tools/demo.sh $(BUILD)/demo

# Release and sanitizer builds, the whole suite in both.
test: deps-test
	$(MAKE) release asan
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)
	$(MAKE) tsan
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)/tsan/tests/qcpack_integration_tests --gtest_filter='Threads*'
	@# The tool's pools of workers under ThreadSanitizer: all of them busy
	@# on one tree, and a mount read by many readers (skipped, said so,
	@# where FUSE cannot mount).
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)/tsan/tests/qcpack_tool_tests --gtest_filter='MountGroupCache*'
	TSAN_OPTIONS=halt_on_error=1 bash tests/cli/threads.sh $(TSAN_TOOL) $(CURDIR)/tests/cli
	TSAN_OPTIONS=halt_on_error=1 QCPACK_READ_FAULT=$(abspath $(BUILD))/tsan/tests/cli/libqcpack_read_fault.so \
	  bash tests/cli/mount.sh $(TSAN_TOOL) $(CURDIR)/tests/cli || [ $$? = 77 ]
	@# A brief, seeded run of every fuzzer (seed 1, a fixed count of runs).
	@# A crash, a sanitizer report or a failed property fails make test; the
	@# input is kept in $(BUILD)/fuzz/finds/<target>/ under its seed for a
	@# regression input. The committed regressions are replayed above too.
	bash fuzz/ctest_short.sh $(BUILD)/fuzz

# The matrix and the damage sweep with many more seeds and every position.
test-long: release
	QCPACK_MATRIX_SEEDS=500 QCPACK_DAMAGE_STRIDE=1 ctest --test-dir $(BUILD)/release \
	  -R 'Matrix|Damage' --output-on-failure -j $(JOBS)

bench: deps-bench
	bash bench/run.sh $(BUILD)/bench

fuzz: deps-test
	bash fuzz/run.sh $(BUILD)/fuzz long

clean:
	rm -rf $(BUILD)
