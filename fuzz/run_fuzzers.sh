#!/usr/bin/env bash
# Runs every libFuzzer executable of a fuzz build for a set time, one after the other.
#   run_fuzzers.sh BUILD_DIR SECONDS [NAME...]
# New inputs go to BUILD_DIR/corpus/NAME (the seeds in fuzz/corpus/NAME are only read), a
# finding to BUILD_DIR/findings/NAME-*, the engine's output to BUILD_DIR/logs/NAME.log.
# Exits 1 when any target found something; minimise the input, fix, and keep it as a seed.
# FUZZ_SEED, when set, fixes the engine's seed so that a short run is repeatable.
set -u
build=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$build"/fuzzers/*_fuzzer; do names+=("$(basename "$f" _fuzzer)"); done
fi
mkdir -p "$build/logs" "$build/findings"
failed=()
for name in "${names[@]}"; do
  mkdir -p "$build/corpus/$name"
  # A message may grow to the 64 MiB limit and no further; nothing else is large.
  start=$(date +%s)
  "$build/fuzzers/${name}_fuzzer" "$build/corpus/$name" "$here/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=80 -rss_limit_mb=1024 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
    ${FUZZ_SEED:+-seed=$FUZZ_SEED} \
    >"$build/logs/$name.log" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$')
  echo "$name: $(( $(date +%s) - start )) s, ${runs:-?} runs, status $status"
  [ $status -eq 0 ] || { failed+=("$name"); tail -n 30 "$build/logs/$name.log"; }
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (inputs in $build/findings)"
  exit 1
fi
