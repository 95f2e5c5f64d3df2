# The project's front door: see README.md.
.PHONY: all deps build test test-tsan demo bench fuzz clean format check-format thread-safety
.PHONY: deps-arm64 deps-armhf deps-mipsel deps-s390x release release-amd64 package size

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset default -DQUORVAN_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build --preset default

# The suite natively, then under AddressSanitizer and UBSan.
.PHONY: test-default test-asan
test: test-default test-asan

test-default: deps
	cmake --preset default -DQUORVAN_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build --preset default
	ctest --preset default

test-asan: deps
	cmake --preset asan -DQUORVAN_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan
	ctest --preset tsan

demo: build
	@scripts/demo build/default

# A fleet of simulated gateways against one broker: make fleet N=1000
.PHONY: fleet
fleet: N ?= 20
fleet: build
	@sim/fleet/fleet.py --build build/default --size $(N)

# The fleet's reconnection after a broker restart, a node that accepts and
# drops, and an outage of 240 s, modelled for a million gateways.
.PHONY: storm
storm: deps
	cmake --preset default -DQUORVAN_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build --preset default --target quorvan-storm
	build/default/sim/fleet/quorvan-storm --gateways $(or $(N),1000000)

# One agent and a fleet on a clustered broker (three RabbitMQ nodes behind
# HAProxy), a node lost: make cluster N=300
.PHONY: cluster
cluster: N ?= 200
cluster: build
	@scripts/install-deps cluster
	@sim/cluster/cluster.py --build build/default --size $(N)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	@scripts/bench build/bench

# The fault scenarios in their long forms (100 broker restarts, 1,000 saves cut
# by kills, ...); the soak runs the agent SOAK_S seconds (default 600).
.PHONY: faults soak
faults: build
	QUORVAN_FAULTS_LONG=1 build/default/test/faults/faults_test
	QUORVAN_FAULTS_LONG=1 build/default/internal/pkg-zelkor/components/zkcmqtt/zkcmqtt_test \
	    --gtest_filter='*AcceptsAndDrops*'

soak: build
	build/default/test/faults/faults_soak $(or $(SOAK_S),600)

# Seconds per target: make fuzz FUZZ_SECONDS=300
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	@scripts/fuzz build/fuzz $(FUZZ_SECONDS)

# The gateway's processors and a big-endian one, each cross-built with its
# Debian architecture's libraries and tested under qemu-user: make
# test-aarch64, test-armhf, test-mipsel, test-s390x. The cross packages are
# installed only here.
CROSS_ARCH_aarch64 := arm64
CROSS_ARCH_armhf := armhf
CROSS_ARCH_mipsel := mipsel
CROSS_ARCH_s390x := s390x
CROSS_TARGETS := aarch64 armhf mipsel s390x
# The gateways' targets, which are released and packaged.
GATEWAY_TARGETS := aarch64 armhf mipsel

deps-arm64 deps-armhf deps-mipsel deps-s390x: deps-%:
	@scripts/install-deps $*

.PHONY: $(addprefix test-,$(CROSS_TARGETS)) $(addprefix build-,$(CROSS_TARGETS))
$(addprefix build-,$(CROSS_TARGETS)): build-%:
	@$(MAKE) --no-print-directory deps-$(CROSS_ARCH_$*)
	cmake --preset $* -DQUORVAN_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build --preset $*

# The whole suite under the target's user-mode emulator; a failed case fails
# the run, as natively.
$(addprefix test-,$(CROSS_TARGETS)): test-%: build-%
	ctest --preset $*

.PHONY: $(addprefix release-,$(CROSS_TARGETS))
$(addprefix release-,$(CROSS_TARGETS)): release-%:
	@$(MAKE) --no-print-directory deps-$(CROSS_ARCH_$*)
	cmake --preset release-$* >/dev/null
	cmake --build --preset release-$*

release-amd64: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

release: release-amd64 $(addprefix release-,$(GATEWAY_TARGETS))

package: release
	cpack --preset release
	$(foreach t,$(GATEWAY_TARGETS),cpack --preset release-$(t) &&) true
	@scripts/package-check build/packages/quorvan_*_amd64.deb
	@$(foreach a,armhf mipsel,scripts/package-check build/packages/quorvan_*_$(a).deb &&) true

# The amd64 package's agent under its systemd unit, in a booted container
# against the simulated cloud (root; scripts/unit-check says more).
.PHONY: unit-check
unit-check: deps
	@scripts/install-deps unit
	cmake --preset release >/dev/null
	cmake --build --preset release
	cpack --preset release >/dev/null
	cmake --preset default -DQUORVAN_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build --preset default --target access-server quorvan-console flash
	@scripts/unit-check

# Only what ships, built as a firmware team would: against a root extracted
# from the target's run-time development packages alone, with the plain
# toolchain file (scripts/sdk-build says more): make sdk-build ARCH=armhf
# (or mipsel, aarch64).
.PHONY: sdk-build
sdk-build: ARCH ?= armhf
sdk-build: deps
	@scripts/sdk-build $(ARCH)

size: release release-s390x
	@scripts/size build/release $(addprefix build/release-,$(CROSS_TARGETS))

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

check-format: deps
	@scripts/check-format

thread-safety: deps
	cmake --preset clang >/dev/null
	cmake --build --preset clang

clean:
	rm -rf build

# The gateway as a machine: qemu-system (TCG) boots a guest assembled from
# Debian's packages for the target and our release build for it, with UBIFS
# on block2mtd flash (mipsel; the aarch64, armhf and s390x kernels have no MTD
# device over a disk: ext4 there), in a network namespace of its own with the
# simulated cloud on its loopback (test/gateway/run says more). Downloads are
# cached under build/gateway. make gateway-test ARCH=mipsel (or aarch64,
# armhf, s390x) GATEWAY_SCENARIOS="online cuts" GATEWAY_CUTS=20 (the number of
# power cuts). ARCH=amd64: the amd64 package's shipped unit on a Debian root
# with systemd and block2mtd flash.
.PHONY: gateway-test gateway-ci
GATEWAY_CUTS ?= 20
gateway-test: ARCH ?= mipsel
gateway-test: deps
	@scripts/install-deps gateway
ifeq ($(ARCH),amd64)
	cmake --preset release >/dev/null
	cmake --build --preset release
	cpack --preset release >/dev/null
	cmake --preset default >/dev/null
	cmake --build --preset default --target access-server quorvan-console
	deb=$$(ls -t build/packages/quorvan_*_amd64.deb | head -1) && \
	  test/gateway/assemble-amd64 build/gateway "$$deb" && \
	  GW_PACKAGE="$$deb" test/gateway/run amd64 build/gateway build/default $(GATEWAY_SCENARIOS)
else
	@scripts/install-deps $(CROSS_ARCH_$(ARCH))
	cmake --preset release-$(ARCH) >/dev/null
	cmake --build --preset release-$(ARCH) --target quorvan quorvanctl zkchttpboa_http
	cmake --preset default >/dev/null
	cmake --build --preset default --target access-server quorvan-console
	test/gateway/assemble $(ARCH) build/gateway build/release-$(ARCH)
	GW_CUTS=$(GATEWAY_CUTS) test/gateway/run $(ARCH) build/gateway build/default $(GATEWAY_SCENARIOS)
endif

# CI's run: every scenario of the mipsel guest, one boot shared where a
# scenario ends online, 5 power cuts (about 7 minutes on 2 cores, downloads
# included).
gateway-ci:
	@$(MAKE) --no-print-directory gateway-test ARCH=mipsel GATEWAY_SCENARIOS="online reboot cuts clock" GATEWAY_CUTS=5
