#!/usr/bin/env bash
# scripts/plot-maps on the files of a windowed run: the kept cells are placed by the files'
# "# window" lines (the box of the run included, so no --lx is needed), a --lx that contradicts
# them and a damaged window line give one clear line and status 1.
#   plot_window_test.sh DISLOCORR EXAMPLES PLOT_MAPS
# Exits 77 (skipped) where gnuplot is not installed.
set -euo pipefail
dislocorr=$1
examples=$2
plot_maps=$3

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "SKIPPED: gnuplot is not installed (Debian package gnuplot-nox); plot-maps needs it"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/plot_window_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
    echo "FAILED: $1" >&2
    exit 1
}

# A box of 2 x 1: the picture's axes must come from the files, not from the default --lx 1.
awk '{ print 2 * $1, $2, $3 }' "$examples"/conf0001.txt > conf
"$dislocorr" --window 0.3,0.15 2 1 128 64 conf > /dev/null
"$plot_maps" --out maps.png 2> err || fail "plot-maps on windowed files: $(cat err)"
[ -s maps.png ] || fail "no picture"
"$plot_maps" --lx 2 --out again.png 2> err || fail "a --lx that agrees: $(cat err)"

expect_failure() {  # description expected-message plot-maps arguments...
    local description=$1 expected=$2
    shift 2
    if "$plot_maps" "$@" > /dev/null 2> err; then fail "$description: status 0"; fi
    grep -qF -- "$expected" err || fail "$description: unexpected message: $(cat err)"
}
expect_failure "a --lx that contradicts the files" "the files are of a run with L_x = 2" --lx 1
sed -i '1s/first_ix [0-9]*/first_ix x/' pm00
expect_failure "a damaged window line" "pm00: line 1 is not" --out bad.png
echo "plot-maps draws windowed runs"
