#!/usr/bin/env bash
# Instructions per miner visit, every make, a known miner's visit and a first
# one, counted by callgrind (repeatable: the same binary and inputs give the
# same count). Builds the harness first.
#   bench/visit_cost/run.sh [visits per run, default 20] [makes...]
set -euo pipefail
cd "$(dirname "$0")/../.."
visits="${1:-20}"
[ "$#" -gt 0 ] && shift
makes=("$@")
[ "${#makes[@]}" -gt 0 ] || makes=(stock vnish braiins luxos whatsminer avalon)
command -v valgrind >/dev/null || apt-get install -y -qq valgrind >/dev/null
scripts/build.sh --target bench_visit_cost_bin >/dev/null
out="$(mktemp -d /tmp/velkor-visit-cost.XXXXXX)"
printf '%-12s %16s %16s\n' make "known visit" "first visit"
for make in "${makes[@]}"; do
  row=("$make")
  for kind in known first; do
    flag=(); [ "$kind" = first ] && flag=(--first)
    file="$out/$make-$kind.out"
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$file" \
      build/bench/visit_cost --make "$make" --visits "$visits" "${flag[@]}" \
      >"$out/$make-$kind.log" 2>&1 || { echo "run failed: $out/$make-$kind.log" >&2; exit 1; }
    total="$(sed -n 's/^totals: //p' "$file" | tail -1)"
    row+=("$(( total / visits ))")
  done
  printf '%-12s %16s %16s\n' "${row[@]}"
done
echo "instructions per visit; callgrind files in $out (callgrind_annotate <file> shows where)"
