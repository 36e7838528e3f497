# The two commands of the README: `make run` and `make test`.
RELEASE_DIR := build/release
TEST_DIR    := build/test
JOBS        ?= $(shell nproc)

.PHONY: run test build-release build-test clean

run: build-release
	$(RELEASE_DIR)/briefhort

test: build-test
	scripts/check-format
	scripts/run-fuzzers 10
	scripts/run-tests $(TEST_DIR)

build-release:
	scripts/install-deps
	cmake -G Ninja -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DBH_TESTS=OFF >/dev/null
	cmake --build $(RELEASE_DIR) --target briefhort -j $(JOBS)

build-test:
	scripts/install-deps --test
	cmake -G Ninja -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DBH_SANITIZE=ON >/dev/null
	cmake --build $(TEST_DIR) -j $(JOBS)

clean:
	rm -rf build
