#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs the
# register-set fuzzer and the SCPI fuzzer each for a bounded time on a copy
# of its seed corpus.
#   QZ_FUZZ_SECONDS  run time of each fuzzer (default 60)
#   QZ_BUILD_DIR     build directory (default build-fuzz/)
# Exits non-zero when the fuzzer reports a crash, a leak, a timeout or any
# sanitizer finding; the input that caused it is kept in the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build-fuzz}
seconds=${QZ_FUZZ_SECONDS:-60}

have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    > "$probe/probe.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null || ok=1
  rm -rf "$probe"
  return $ok
}

bash "$root/scripts/deps.sh" clang libclang-rt-14-dev || exit 2
have_libfuzzer || { echo "fuzz.sh: clang cannot link libFuzzer" >&2; exit 2; }

# The tree gets coverage instrumentation, the emulator excepted; only the
# fuzz target links libFuzzer.
coverage="-O1 -fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$root/fuzz/coverage-ignore.txt"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$coverage" -DCMAKE_CXX_FLAGS="$coverage" \
  -DQZ_SANITIZE=ON -DQZ_BUILD_FUZZ=ON -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target regset_fuzz scpi_fuzz -j"$(nproc)"

# New inputs go to a working corpus, never into the seeds of the repository.
artifacts=$build/fuzz-artifacts
rm -rf "$artifacts" "$build/fuzz-tmp"
mkdir -p "$artifacts" "$build/fuzz-tmp"

status=0
# fuzz TARGET SEEDS DICT MAX_LEN: one bounded run; a failure is kept in status.
fuzz() {
  local corpus=$build/fuzz-corpus-$1
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$2"/* "$corpus"/
  # stdout (the loader's messages) is closed; sanitizer reports go to stderr.
  # No RSS thread: its sleep(1) would run on the emulated board's clock and
  # spin; the malloc limit bounds memory instead.
  # Nor the emulator's trap of calls made outside libc: the leak checker's
  # tracer is a thread cloned outside libc, on a stack too small for the
  # trap's handler, and its own calls would come there (it hung).
  TMPDIR=$build/fuzz-tmp QZ_SIM_TRAP=0 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/bin/$1" -max_total_time="$seconds" -max_len="$4" -timeout=10 -rss_limit_mb=0 -malloc_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -dict="$3" \
      -artifact_prefix="$artifacts/$1-" "$corpus" || status=$?
}
fuzz regset_fuzz "$root/fuzz/corpus" "$root/fuzz/regset.dict" 8192
fuzz scpi_fuzz "$root/fuzz/scpi-corpus" "$root/fuzz/scpi.dict" 16384
rm -rf "$build/fuzz-tmp"

if [ "$status" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
  echo "fuzz.sh: the fuzzer found a fault (status $status); inputs in $artifacts:" >&2
  ls -l "$artifacts" >&2
  exit 1
fi
echo "fuzz.sh: ${seconds}s a fuzzer without a crash, leak or sanitizer report"
