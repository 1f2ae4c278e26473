#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each on its seed corpus for a bounded time: scripts/fuzz.sh [seconds per target, default 45].
# A crash, a sanitizer report or a broken property fails the run; the input that caused it is
# left in build/fuzz/findings/ and printed. Inputs found to widen coverage stay in
# build/fuzz/corpus/ for the next run; the seeds in cli/tests/fuzz/corpus/ are never changed.
. "$(dirname "$0")/lib.sh"
seconds=${1:-45}
dir=build/fuzz
build_preset fuzz fuzzers
mkdir -p "$dir/findings"
failed=()
for seeds in cli/tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  echo "== fuzz $name (${seconds} s)"
  if ! "$dir/cli/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$name-" "$corpus" "$seeds" \
      </dev/null >"$dir/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$dir/$name.log"
    for f in "$dir/findings/$name-"*; do
      [ -e "$f" ] && { echo "input: $f"; od -c "$f" | head -n 20; }
    done
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$dir/$name.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing found nothing"
