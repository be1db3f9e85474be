# Set-up and everyday commands. Run as root on Debian 12 or 13 for `deps`.
PY      ?= /usr/bin/python3
# Compilers in parallel: the build chooses as many as the CPUs and the
# available memory allow (about 0.9 GB each) and says why; MAX_JOBS=N (which
# always wins) or JOBS=N sets the count (JOBS=0: one at a time, as JOBS=1).
# V=1 shows every compiler command.
JOBS    ?=
PYTEST_WORKERS ?= $(shell n=$$(nproc); [ $$n -gt 8 ] && echo 8 || echo $$n)

# Debian packages the toolkit builds and runs with. ninja-build is for the
# tests: torch.utils.cpp_extension.load, which needs it, builds their small C++
# probe modules (compile_probe in tests/conftest.py); the build itself runs its
# compilers without ninja. libopenblas0-openmp gives PyTorch an optimised BLAS
# sharing its OpenMP pool (never also install the pthread flavour: it would
# take over the BLAS alternative).
DEB_PACKAGES = g++ make ccache ninja-build pybind11-dev python3-pybind11 \
  python3-torch python3-torchaudio libtorch-dev libopenblas0-openmp \
  python3-numpy python3-pandas python3-matplotlib python3-seaborn python3-tqdm \
  python3-yaml python3-setuptools python3-pytest python3-pytest-xdist \
  python3-levenshtein espeak-ng

.PHONY: deps build test test-debian13 debian13-run demo bench clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -q && apt-get install -y -q $$missing </dev/null; \
	fi

build:
	@$(PY) setup.py -q build_ext --inplace $(if $(JOBS),-j $(JOBS))

test: deps build
	$(PY) -m pytest -q -n $(PYTEST_WORKERS) tests

# The same suite on Debian 13 (PyTorch 2.6, NumPy 2, Python 3.13), in a
# minimal root kept under /var/cache/tessarin/debian13 (as root; the first run
# makes it, later runs reuse it until the package list changes).
# `make debian13-run CMD='...'` runs CMD in this working tree inside that root.
test-debian13:
	bash .ci/debian13 $(DEB_PACKAGES)

debian13-run:
	bash .ci/debian13 --in-place '$(CMD)' $(DEB_PACKAGES)

# Demo: builds the small corpus (cached), trains the recogniser and the
# language model on the CPU, and ends with the recogniser's dev error rate.
# A second demo replaces the demo's own earlier runs expts/demo-asr and
# expts/demo-lm (removed under their run locks: not while a session uses
# them) and nothing else.
demo: deps build
	$(PY) examples/make_demo_data.py --root examples/data
	$(PY) examples/run_lock.py --remove demo-asr demo-lm
	$(PY) examples/train_asr.py --run-name demo-asr
	$(PY) examples/train_lm.py --run-name demo-lm
	@echo
	@echo "Speech recogniser, final dev character error rate: $$(cat expts/demo-asr/final_dev_cer.txt)"

bench: build
	$(PY) bench/run_all.py

clean:
	rm -rf build *.egg-info
	find tessarin nimbrel -name '*.so' -delete
