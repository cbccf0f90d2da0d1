# Single entry point. Every target sets up what it needs on a fresh machine:
# Debian packages (only the missing ones), the Python 3.10 virtual environment
# in .venv, and the build of this project installed into it.

SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
# The tree pip's build of the project leaves (Release, see pyproject.toml): the
# C++ tests are built in it too, so the libraries and modules compile once.
CPP_BUILD   ?= build/wheel
BENCH_BUILD ?= build/bench
DEV_BUILD   ?= build/dev
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: build test demo bench sanitize fuzz dev cpp-test py-test system-deps clean

build: $(VENV)/.deps | system-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .

system-deps:
	@tools/ensure-system-deps

$(VENV)/.deps: pyproject.toml | system-deps
	@test -x $(PY) || { python="$$(tools/find-python310)" && "$$python" -m venv $(VENV); }
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja
	$(PY) -m pip install --quiet --no-build-isolation ".[test,export]"
	@touch $@

test: build cpp-test py-test

cpp-test: build
	cmake -S . -B $(CPP_BUILD) -DICTOSCAN_BUILD_TESTS=ON
	cmake --build $(CPP_BUILD)
	ctest --test-dir $(CPP_BUILD) --output-on-failure -j 2

# Independent tests on both cores; those marked serial (timing, memory,
# signals, a cluster of their own) afterwards, alone.
py-test: build
	$(PY) -m pytest -n 2 -m "not serial"
	$(PY) -m pytest -m serial

# Everything (modules, C++ tests) in one developer tree; import the modules
# from it with PYTHONPATH=$(DEV_BUILD)/python.
dev: $(VENV)/.deps
	cmake -S . -B $(DEV_BUILD) -G Ninja -DPython_EXECUTABLE=$(CURDIR)/$(PY) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DICTOSCAN_BUILD_TESTS=ON
	cmake --build $(DEV_BUILD)

bench: build
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DICTOSCAN_BUILD_MODULES=OFF -DICTOSCAN_BUILD_TESTS=OFF -DICTOSCAN_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD)
	bench/run $(BENCH_BUILD)

demo: build
	$(VENV)/bin/ictoscan demo

# C++ tests and the Python suite against AddressSanitizer + UndefinedBehavior-
# Sanitizer builds of the modules, and ThreadSanitizer on the threaded tests.
sanitize: build
	tools/run-sanitizers

# libFuzzer targets, each for a bounded time (FUZZ_SECONDS, default 60).
fuzz: build
	tools/run-fuzzers

clean:
	rm -rf build $(VENV)
