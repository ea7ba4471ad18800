#!/usr/bin/env bash
# Coverage-guided fuzzing: runs the libFuzzer twin of every fuzz target (the ctest tests labelled
# fuzz) from the sanitizer build build-asan/ (scripts/configure.sh sanitize: clang-19, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer), built there when missing, each for a fixed time
# (VORNIX_FUZZ_SECONDS, 30 by default), several at once, starting from its seed corpus
# tests/<component>/corpus/<target>/. Fails when a target crashes, leaks, times out or does not run
# under libFuzzer; the inputs that did it are left in build-asan/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${VORNIX_FUZZ_SECONDS:-30}
B=build-asan
W=$B/fuzz

bash scripts/configure.sh sanitize

# name, executable and component of each fuzz test, from the test files that CMake wrote.
mapfile -t TARGETS < <(python3 - "$B" <<'PY'
import pathlib, re, sys
build = pathlib.Path(sys.argv[1])
for f in sorted(build.glob("tests/*/CTestTestfile.cmake")):
    text = f.read_text()
    labels = dict(re.findall(r'set_tests_properties\("([^"]+)" PROPERTIES .*?LABELS "([^"]*)"', text))
    for name, exe in re.findall(r'add_test\("([^"]+)" "([^"]+)"', text):
        if "fuzz" in labels.get(name, "").split(";"):
            print(name, exe, f.parent.name)
PY
)
if ((${#TARGETS[@]} == 0)); then
  echo "no fuzz target" >&2
  exit 1
fi
exes=()
for t in "${TARGETS[@]}"; do
  read -r _ exe _ <<<"$t"
  exes+=("$(basename "$exe")_libfuzzer")
done
cmake --build "$B" -j "$JOBS" --target "${exes[@]}"

rm -rf "$W/logs" "$W/artifacts"
mkdir -p "$W/logs" "$W/artifacts"
run_one() {  # test name, executable (its libFuzzer twin), component
  local name=$1 exe=$2 component=$3
  local seeds="tests/$component/corpus/${name#fuzz_}"
  local work="$W/corpus/$name"
  mkdir -p "$work"
  [ -d "$seeds" ] || { echo "notice: $name has no seed corpus in $seeds"; seeds=""; }
  # New inputs go to the work corpus under build-asan/fuzz/; the kept seeds are only read.
  local rc=0
  "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$W/artifacts/$name-" "$work" ${seeds:+"$seeds"} \
    >"$W/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$W/logs/$name.rc"
}

names=()
for t in "${TARGETS[@]}"; do
  read -r name exe component <<<"$t"
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n; done
  run_one "$name" "${exe}_libfuzzer" "$component" &
  names+=("$name")
done
wait
failed=()
for name in "${names[@]}"; do
  log="$W/logs/$name.log"
  if [ "$(cat "$W/logs/$name.rc")" != 0 ]; then
    failed+=("$name")
    echo "== $name failed; the end of its log ($log):"
    tail -n 40 "$log"
  elif ! grep -q "^Done [0-9]* runs" "$log"; then
    failed+=("$name")
    echo "== $name did not run under libFuzzer: its executable must link the bounded driver's" \
      "main from a file named fuzz_main.cc, which its libFuzzer twin leaves out"
  else
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log")
    cov=$(grep -o "cov: [0-9]* ft: [0-9]*" "$log" | tail -n 1)
    printf '%-28s %10s runs  %s\n' "$name" "$runs" "$cov"
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
