# The README's commands. Everything installs what it needs on a fresh Debian 12 machine.
.PHONY: run test test-sanitize build deps bench fuzz deb clean

JOBS := $(shell nproc)

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

run: build
	scripts/run.sh

test: deps
	scripts/test.sh

test-sanitize: deps
	TELVORA_ONLY_SANITIZE=1 scripts/test.sh

bench: deps
	scripts/bench.sh

# The libFuzzer targets, a minute each from their seed corpus (FUZZ_SECONDS to change it).
fuzz: deps
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

# The Debian package, telvora_<version>_<arch>.deb, in build/.
deb: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS) --target telvora
	packaging/deb/build.sh build/cmd/telvora/telvora build

clean:
	rm -rf build build-asan build-fuzz
