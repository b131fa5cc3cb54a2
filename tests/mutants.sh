#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Breaks the program on purpose, one fault at a time, and runs the test suite
# of a configured build against each broken copy: every fault must make at
# least one test fail. Prints the first test that caught each one.
#
#   tests/mutants.sh [BUILD_DIR]     (default: build/dev, already built)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
source=$root/exit-demo/pthread/multiexample.cpp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each run keeps four cores busy; more at once only queues.
jobs=$(($(nproc) / 4 > 0 ? $(nproc) / 4 : 1))
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

# name | what is replaced (a perl regular expression) | by what (literal)
mutants=(
  'worker_calls_pthread_exit|syscall\(SYS_exit, 0\);|pthread_exit(nullptr);'
  'worker_returns|syscall\(SYS_exit, 0\);|'
  'worker_ends_the_process|syscall\(SYS_exit, 0\);|syscall(SYS_exit_group, 0);'
  'index_by_address|reinterpret_cast<void \*>\(static_cast<std::intptr_t>\(i\)\)|&i'
  'joins_in_reverse_order|pthread_join\(threads\[i\]|pthread_join(threads[thread_count - 1 - i]'
  'join_skipped|pthread_join\(threads\[i\], nullptr\);|if (i != 2) pthread_join(threads[i], nullptr);'
  'join_fetches_a_result|pthread_join\(threads\[i\], nullptr\);|void *result; pthread_join(threads[i], &result);'
  'count_removed|asm volatile\(.*\);|'
  'count_halved|i < spin_count;|i < spin_count / 2;'
  'counter_in_memory|for \(int i = 0;|for (volatile int i = 0;'
  'error_line_on_stderr|std::printf\("Oops|std::fprintf(stderr, "Oops'
  'exit_status_1|std::exit\(-1\)|std::exit(1)'
  'announcement_after_creation|std::printf\("Main here. Creating thread %d\\n", i\);|'
  'attributes_not_default|pthread_create\(&threads\[i\], nullptr|pthread_create(&threads[i], [] { static pthread_attr_t attr; pthread_attr_init(&attr); return &attr; }()'
)

# Runs the suite (minus memcheck) against the current mutant, stopping at
# the first failure; its log is appended to the mutant's.
suite() {
  MULTIEXAMPLE=$copy ctest --test-dir "$build" -j "$jobs" --label-exclude valgrind \
    --stop-on-failure --output-log "$work/$name.part.log" "$@" >/dev/null 2>&1
  local status=$?
  cat "$work/$name.part.log" >>"$work/$name.log"
  return $status
}
count='^Count\.'
# The program's own contract, output and kernel view: quick, and where most
# faults show first.
direct='^(Run|Contract|KernelView|InjectedRefusal)\.|/(Arguments|Destination|FailingOutput|InjectedRefusal|RealRefusal)\.'

survivors=0
for mutant in "${mutants[@]}"; do
  IFS='|' read -r name pattern replacement <<<"$mutant"
  # Named as a variant is, multiexample-NAME from multiexample-NAME.cpp:
  # the timeline tool tells the demonstration, broken or not, in its own
  # words, and another program in that program's.
  copy=$work/multiexample-$name
  pattern=$pattern replacement=$replacement perl -pe 's/$ENV{pattern}/$ENV{replacement}/' "$source" >"$copy.cpp"
  if cmp -s "$source" "$copy.cpp"; then
    echo "$name: the pattern no longer matches the program" >&2
    exit 2
  fi
  # Where the fault removes the greeting's use of the index, the worker
  # reads it through the pointer instead.
  if [ "$name" = index_by_address ]; then
    perl -0pi -e 's/static_cast<int>\(reinterpret_cast<std::intptr_t>\(tid\)\)/*static_cast<int *>(tid)/' "$copy.cpp"
  fi
  if [ "$name" = announcement_after_creation ]; then
    perl -0pi -e 's/(    if \(status != 0\) \{)/    std::printf("Main here. Creating thread %d\\n", i);\n$1/' "$copy.cpp"
  fi
  # -g1, as the release build: the timeline tool names each event's line.
  "$cxx" -std=c++20 -O2 -g1 -pthread -w "$copy.cpp" -o "$copy"
  # The ELF checks look at build flags, which a mutant does not share, so
  # they are left out: a fault must be caught by what the program does.
  # Cheapest first, where most faults show: the direct tests, then the
  # count's (slow, but where a fault in the count shows), then the rest.
  if suite --tests-regex "$direct" && suite --tests-regex "$count" &&
    suite --exclude-regex "^Elf\\.|$direct|$count"; then
    echo "SURVIVED $name: no test failed"
    survivors=$((survivors + 1))
  else
    caught=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Failed).*/\1/p' "$work/$name.log" | sort)
    echo "caught   $name by $(tr '\n' ' ' <<<"$caught")"
  fi
done
exit $((survivors > 0))
