# The two set-up commands of the README: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)

.PHONY: all deps build run test test-asan bench package package-roundtrip image image-test fuzz fuzz-seeds soak clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/vlm-server

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=ON -DVLM_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The .debs: build/vlm-server_VERSION_ARCH.deb and the client SDK's beside it.
package: build
	rm -f $(BUILD)/vlm-server_*.deb $(BUILD)/libvlm-client*.deb $(BUILD)/python3-vlm_*.deb
	cd $(BUILD) && cpack -G DEB

# Checks that package with lintian, installs it with apt, runs what it installed, removes and
# purges it again.
package-roundtrip: package
	bash scripts/package-roundtrip.sh $(BUILD)

# The container image vlm-server:VERSION, build/image/vlm-server_VERSION_ARCH.oci.tar: Debian 12
# minbase from the archive (mmdebstrap) with the package installed; see deploy/image/.
image: package
	bash scripts/build-image.sh $(BUILD)

# Builds the image and runs its entry point under chroot on a loopback port.
image-test: package
	bash scripts/image-test.sh $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && [ -f "$$b" ] && echo "== $$b" && "$$b"; done

# libFuzzer targets: clang, ASan and UBSan, a build of their own; FUZZ_SECONDS per target.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVLM_FUZZ=ON -DVLM_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) bash scripts/fuzz

# Rewrites the seed corpora from the project's encoders.
fuzz-seeds: build
	rm -rf fuzz/corpus
	./$(BUILD)/vlm-fuzz-seeds fuzz/corpus

# N clients of mixed traffic against build/vlm-server; SOAK_CLIENTS, SOAK_SECONDS.
soak: build
	bash scripts/soak

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
