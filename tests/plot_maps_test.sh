#!/usr/bin/env bash
# Renders the maps of a small run with scripts/plot-maps and checks that the result is a PNG of
# the promised size whose panels are really drawn; also that a missing result file is reported.
#   plot_maps_test.sh DISLOCORR MAKE_CONFIGURATIONS PLOT_MAPS
# Exits 77 (skipped) where gnuplot is not installed.
set -euo pipefail
dislocorr=$1
make_configurations=$2
plot_maps=$3

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "SKIPPED: gnuplot is not installed (Debian package gnuplot-nox); plot-maps needs it"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plot_maps_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAILED: $1" >&2
    exit 1
}

mkdir input run
"$make_configurations" --out input --files 3 --dislocations 40 --lx 2 --ly 1 --seed 7
(cd run && "$dislocorr" 2 1 12 6 ../input/conf*.txt >/dev/null)
"$plot_maps" --dir run --lx 2 --ly 1 --out maps.png || fail "plot-maps ended with status $?"

# Signature, then the IHDR chunk with the width and height, and an IEND chunk at the very end.
header=$(od -An -tx1 -N24 maps.png | tr -d ' \n')
[ "${header:0:16}" = 89504e470d0a1a0a ] || fail "maps.png has no PNG signature: $header"
[ "${header:24:8}" = 49484452 ] || fail "maps.png does not start with an IHDR chunk: $header"
width=$((16#${header:32:8}))
height=$((16#${header:40:8}))
{ [ "$width" = 1560 ] && [ "$height" = 1100 ]; } || fail "maps.png is $width x $height, not 1560 x 1100"
trailer=$(tail -c 12 maps.png | od -An -tx1 | tr -d ' \n')
[ "$trailer" = 0000000049454e44ae426082 ] || fail "maps.png does not end in an IEND chunk: $trailer"

# gnuplot decodes the picture again (a truncated or corrupt PNG fails here) and lists its pixels.
# Text, axes and a blank canvas are grey; the heat maps are the only large coloured areas, so
# count the pixels whose channels differ and the distinct colours among them.
gnuplot -e 'set table "pixels.txt"; plot "maps.png" binary filetype=png with rgbimage; unset table' ||
    fail "gnuplot cannot decode maps.png"
read -r pixels coloured colours < <(awk '
    NF == 7 && $1 ~ /^[0-9]/ {
        pixels++
        low = $3; high = $3
        if ($4 < low) low = $4; if ($4 > high) high = $4
        if ($5 < low) low = $5; if ($5 > high) high = $5
        if (high - low > 8) { coloured++; seen[$3 " " $4 " " $5] = 1 }
    }
    END { n = 0; for (c in seen) n++; print pixels + 0, coloured + 0, n }' pixels.txt)
echo "maps.png: $width x $height, $coloured of $pixels pixels coloured, $colours distinct colours"
[ "$pixels" = $((width * height)) ] || fail "gnuplot read $pixels pixels, not $((width * height))"
# Six panels of 12 x 6 cells: far more than a colour bar's worth of area and colours.
[ "$coloured" -gt $((pixels / 10)) ] || fail "only $coloured coloured pixels: the maps look blank"
[ "$colours" -gt 50 ] || fail "only $colours distinct colours: the maps look blank"

# A directory without result files: one clear line naming the missing file, status 1, no picture.
mkdir empty
if "$plot_maps" --dir empty --out empty.png 2>stderr.txt; then fail "plot-maps accepted an empty directory"; fi
grep -q '^plot-maps: empty/pp00: no such file' stderr.txt ||
    fail "unexpected message for a missing file: $(cat stderr.txt)"
[ ! -e empty.png ] || fail "plot-maps wrote a picture without result files"
echo "plot-maps: passed"
