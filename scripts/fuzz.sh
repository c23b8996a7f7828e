#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (the fuzz preset) and runs each for a
# while, on demand. Clang is installed from Debian here, for this preset only.
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
# New inputs go to build/fuzz/corpus/<target>/; findings to build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true

if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang libclang-rt-dev
fi

cmake --preset fuzz
cmake --build --preset fuzz -j "${KELVO_JOBS:-4}"

failed=()
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$target"
  findings="build/fuzz/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "== $target: ${seconds}s"
  # The stored seeds are read, never written; what the run learns stays in build/.
  if ! build/fuzz/tests/fuzz/fuzz_"$target" -max_total_time="$seconds" -print_final_stats=1 \
      -max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$findings/" \
      "$corpus" "tests/fuzz/corpus/$target" >"$findings/log.txt" 2>&1; then
    failed+=("$target")
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb|new_units_added)|^SUMMARY|broken promise" "$findings/log.txt" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (see build/fuzz/findings/)"
  exit 1
fi
echo "no findings"
