# Everything a fresh Debian 12 machine needs: packages, configure, build, run or test.
BUILD ?= build
JOBS ?= 2
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

PACKAGES := cmake g++ make pkg-config ffmpeg \
	libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev libopencv-videoio-dev \
	nlohmann-json3-dev libboost-dev libboost-filesystem-dev libboost-thread-dev \
	libcurl4-openssl-dev libzip-dev libgtest-dev libgmock-dev \
	g++-mingw-w64-x86-64-posix pybind11-dev python3-dev \
	chromium chromium-driver python3-selenium iproute2 nodejs melt libxml2-utils \
	rubberband-cli

.PHONY: deps configure build run test bench format clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing: $$missing"; \
		$(SUDO) apt-get update && \
		DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/companion/TalvoraBrindoCompanion

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks

format:
	find companion engine hosts installer tools tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
