# Entry points: `make demo` runs the example, `make test` runs every test.
# Both install what is missing first, so a fresh machine needs nothing else.
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DQUORVEX_BUILD_TESTS=ON

.PHONY: deps build build-asan test test-cpp test-python test-asan test-python-asan test-tsan fuzz install demo clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/dev $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/dev -j $(JOBS)

test-cpp: build
	ctest --test-dir build/dev --output-on-failure -j $(JOBS)

install: deps
	$(PYTHON) -m pip install --no-build-isolation -q .

# pytest exits 5 when it collects nothing; an empty suite is not a failure.
test-python: install
	$(PYTHON) -m pytest -q tests/python || [ $$? -eq 5 ]

test: test-cpp test-python

build-asan: deps
	cmake -S . -B build/asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)

test-asan: build-asan
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The Python suites against the ASan+UBSan build of the module; the
# interpreter itself is not instrumented, so the runtimes are preloaded and
# its by-design leaks at exit are not reported.
test-python-asan: build-asan
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build/asan $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

test-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_SANITIZE=thread
	cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# The parsers' randomized tests under ASan+UBSan, FUZZ_SECONDS per entry point
# (the normal test run gives them a second each).
FUZZ_SECONDS ?= 60
fuzz: build-asan
	@set -e; for t in build/asan/tests/cpp/*fuzz_test; do \
	  echo "== $$t"; QUORVEX_FUZZ_SECONDS=$(FUZZ_SECONDS) $$t; done

demo: install
	$(PYTHON) examples/demo.py

clean:
	rm -rf build
