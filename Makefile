BUILD ?= build
WERROR ?= OFF
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: run test bench validate deps configure clean

run: configure
	cmake --build $(BUILD) --target gasbox -j$(JOBS)
	./$(BUILD)/gasbox

test: configure
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

deps:
	@tools/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DGASBOX_WERROR=$(WERROR) $(CMAKE_FLAGS)

clean:
	rm -rf $(BUILD)

bench: configure
	cmake --build $(BUILD) --target gasbox_bench -j$(JOBS)
	./$(BUILD)/bench/gasbox_bench --benchmark_min_time=0.5 --benchmark_repetitions=3 \
	  --benchmark_report_aggregates_only=true

# Writes VALIDATION.md at the repository root; fails when a figure misses its bound.
validate: configure
	cmake --build $(BUILD) --target gasbox_validate -j$(JOBS)
	./$(BUILD)/gasbox_validate $(CURDIR)
