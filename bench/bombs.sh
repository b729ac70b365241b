#!/usr/bin/env bash
# Times velmora-cli with its default budgets on small files that ask for
# enormous work (bench_pixel_bombs writes them) and on large pictures within
# the budget: wall seconds, peak memory and exit status of a conversion and
# of --info, each stopped after LIMIT seconds.
#
#   bench/bombs.sh [velmora-cli [bench_pixel_bombs [LIMIT]]]
#     (defaults build/src/cli/velmora-cli, build/bench/bench_pixel_bombs, 300)
set -euo pipefail
cli=$(realpath "${1:-build/src/cli/velmora-cli}")
maker=$(realpath "${2:-build/bench/bench_pixel_bombs}")
limit=${3:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$maker" . > /dev/null

measure() {
  local what=$1; shift
  local status=0
  /usr/bin/time -v -o time.txt timeout "$limit" "$@" > out.txt 2>&1 || status=$?
  local secs kb
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' time.txt)
  kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.txt)
  printf '  %-8s %8.1f s %8d MB  exit %d  %s\n' "$what" "$secs" $((kb / 1024)) "$status" \
    "$(grep -m1 -E 'skipping|frames?|cannot' out.txt | cut -c1-110 || true)"
}

for f in bomb-anim.webp bomb-anim.gif bomb-grey.png bomb-anim.jxl bomb-pages.tif bomb-side.tif \
         big-grey.png big-colour.png big-still.jxl; do
  echo "$f ($(stat -c %s "$f") bytes)"
  measure convert "$cli" "$f" -o out.pdf
  measure --info "$cli" --info "$f"
  rm -f out.pdf
done
