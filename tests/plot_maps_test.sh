#!/usr/bin/env bash
# Renders the maps of a small run and of fixture maps with scripts/plot-maps: every picture must
# be a PNG of the promised size whose panels are really drawn, in the colours the options ask for
# (window, colour range, significance); bad options and files give one clear line and status 1.
#   plot_maps_test.sh DISLOCORR MAKE_CONFIGURATIONS PLOT_MAPS
# Exits 77 (skipped) where gnuplot is not installed.
set -euo pipefail
dislocorr=$1
make_configurations=$2
plot_maps=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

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
# shellcheck source=tests/picture_checks.sh
source "$here/picture_checks.sh"

maps=(pp00 pm00 mm00 pp_simmet00 pm_simmet00 mm_simmet00)
errors=(pp_err00 pm_err00 mm_err00 pp_simmet_err00 pm_simmet_err00 mm_simmet_err00)
# Pictures of 1560 x 1100 pixels.
# shellcheck disable=SC2054 # the commas belong to the option value
picture=(--size 5.2in,3.6667in --dpi 300)
# The half-way colour of the palette, the colour of 0.5 on the range -1:1.
half_red='#f4a582'

# Writes a result file of an N x N mesh in a unit box, each cell the awk expression EXPRESSION
# of the cell indices ix, iy and the separations x, y at its centre; then the closing zeros.
write_map() {
    awk -v n="$2" 'BEGIN {
        for (iy = 0; iy <= n; iy++) {
            if (iy > 0) printf "\n"
            for (ix = 0; ix <= n; ix++) {
                x = -0.5 + ix / n; y = -0.5 + iy / n
                value = (ix == n || iy == n) ? 0 : ('"$3"')
                printf "%d\t%d\t%g\n", ix, iy, value
            }
        }
    }' >"$1"
}
# Writes the six maps (or the six error files) into DIRECTORY, all alike.
write_maps() {
    local directory=$1 n=$2 expression=$3 name
    shift 3
    mkdir -p "$directory"
    for name in "$@"; do write_map "$directory/$name" "$n" "$expression"; done
}

# A real run: the picture of its six maps, whole and zoomed.
mkdir input run
"$make_configurations" --out input --files 3 --dislocations 40 --lx 2 --ly 1 --seed 7
(cd run && "$dislocorr" 2 1 12 6 ../input/conf*.txt >/dev/null)
"$plot_maps" --dir run --lx 2 --ly 1 "${picture[@]}" --out maps.png || fail "plot-maps ended with status $?"
# Six panels of 12 x 6 cells: far more than a colour bar's worth of area and colours (a tenth of
# the 429,000 pixels sampled).
check_drawn maps.png 1560 1100 42900
"$plot_maps" --dir run --lx 2 --ly 1 --window 0.5 "${picture[@]}" --out zoomed.png || fail "--window: status $?"
check_drawn zoomed.png 1560 1100 42900

# Fixtures. halves: +1 where |x| <= 0.25, -1 elsewhere, so a window shows which axis it cut.
# flat: 0.5 everywhere but one cell of 100, which must not set the colour scale. noisy: flat
# with standard errors of 0.5 (not significant) for x < 0 and 0.1 (significant) for x >= 0.
write_maps halves 16 '(x <= 0.25 && x >= -0.25) ? 1 : -1' "${maps[@]}"
write_maps flat 16 '(ix == 3 && iy == 3) ? 100 : 0.5' "${maps[@]}"
write_maps noisy 16 '0.5' "${maps[@]}"
write_maps noisy 16 'x < 0 ? 0.5 : 0.1' "${errors[@]}"
cp -r noisy noisy_without_errors
rm noisy_without_errors/*_err00

# name | directory | options | colour | at least | at most (sampled pixels of that colour)
# The cells of the six panels fill about 90,000 of the 429,000 pixels sampled; the colour bar
# shows each end colour on a few hundred, one cell of a 16 x 16 panel on about 60.
while IFS='|' read -r name directory options colour at_least at_most; do
    [ -n "$name" ] || continue
    out=$name.png
    # shellcheck disable=SC2086 # the options are words meant to be split
    "$plot_maps" --dir "$directory" $options "${picture[@]}" --out "$out" || fail "$name: status $?"
    check_drawn "$out" 1560 1100 25000
    count=$(colour_count "$out.colours" "$colour")
    echo "$name: $count pixels of $colour"
    { [ "$count" -ge "$at_least" ] && [ "$count" -le "$at_most" ]; } ||
        fail "$name: $count pixels of $colour, expected $at_least to $at_most"
done <<'EOF'
whole box, both halves|halves|--cbrange -1:1|#2166ac|30000|60000
window cuts x and y|halves|--cbrange -1:1 --window 0.2|#2166ac|0|600
window-x cuts x|halves|--cbrange -1:1 --window-x 0.2|#2166ac|0|600
window-y keeps all x|halves|--cbrange -1:1 --window-y=0.2|#2166ac|10000|60000
percentile, not the one extreme cell|flat|--window 0.3|#b2182b|60000|110000
fixed range draws 0.5 half red|flat|--cbrange -1:1|#f4a582|60000|110000
fixed range leaves the extreme cell alone at the end|flat|--cbrange -1:1|#b2182b|0|1500
cells below the range at its low end|flat|--cbrange 0.6:2|#2166ac|60000|110000
no error files, nothing masked|noisy_without_errors|--cbrange -1:1|#f4a582|60000|110000
error files mask the left half|noisy|--cbrange -1:1|#f4a582|30000|60000
sigmas 0.5 masks nothing|noisy|--cbrange -1:1 --sigmas 0.5|#f4a582|60000|110000
ratio puts the right half at 5|noisy|--significance ratio|#b2182b|30000|60000
EOF
# The mask keeps the significant half: about half of the unmasked picture's half-red pixels.
whole=$(colour_count "no error files, nothing masked.png.colours" "$half_red")
masked=$(colour_count "error files mask the left half.png.colours" "$half_red")
{ [ $((masked * 10)) -gt $((whole * 4)) ] && [ $((masked * 10)) -lt $((whole * 6)) ]; } ||
    fail "the mask left $masked of $whole half-red pixels, not about half"
# With error files present but ignored the picture is the one made without them.
"$plot_maps" --dir noisy --cbrange -1:1 --significance off "${picture[@]}" --out off.png || fail "off: status $?"
cmp -s off.png "no error files, nothing masked.png" ||
    fail "--significance off draws another picture than a directory without error files"

# Bad options and files: one line naming the problem, status 1, no picture.
mkdir empty partial negative coarse
cp noisy_without_errors/* partial/
cp noisy/pp_err00 partial/
cp -r noisy/. negative/
write_map negative/mm_simmet_err00 16 '(ix == 2) ? -0.1 : 0.1'
cp -r noisy/. coarse/
write_map coarse/pm_err00 8 '0.1'
while IFS='|' read -r name pattern options; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086
    expect_failure "$name" "$pattern" bad.png "$plot_maps" $options --out bad.png
done <<'EOF'
window zero|^plot-maps: --window needs a positive separation, not '0'$|--dir halves --window 0
window negative|^plot-maps: --window needs a positive separation, not '-0.1'$|--dir halves --window -0.1
window text|^plot-maps: --window needs a positive separation, not 'abc'$|--dir halves --window abc
window empty|^plot-maps: --window needs a positive separation, not ''$|--dir halves --window=
window exponent cut off|^plot-maps: --window needs a positive separation, not '1e'$|--dir halves --window 1e
window-x|^plot-maps: --window-x needs a positive separation, not '0'$|--dir halves --window-x 0
window-y|^plot-maps: --window-y needs a positive separation, not 'x'$|--dir halves --window-y x
cbrange one number|^plot-maps: --cbrange needs LOW:HIGH, two numbers with LOW below HIGH, not '4'$|--dir halves --cbrange 4
cbrange reversed|^plot-maps: --cbrange needs LOW:HIGH.*not '4:-4'$|--dir halves --cbrange 4:-4
cbrange empty width|^plot-maps: --cbrange needs LOW:HIGH.*not '1:1'$|--dir halves --cbrange 1:1
cbrange text|^plot-maps: --cbrange needs LOW:HIGH.*not 'a:b'$|--dir halves --cbrange a:b
cbrange colon|^plot-maps: --cbrange needs LOW:HIGH.*not ':'$|--dir halves --cbrange :
cbrange three numbers|^plot-maps: --cbrange needs LOW:HIGH.*not '-4:4:5'$|--dir halves --cbrange -4:4:5
significance unknown|^plot-maps: --significance needs auto, mask, ratio or off, not 'maybe'$|--dir noisy --significance maybe
sigmas zero|^plot-maps: --sigmas needs a positive number, not '0'$|--dir noisy --sigmas 0
mask without error files|^plot-maps: halves/pp_err00: no such file \(--significance mask needs the error files of the maps drawn|--dir halves --significance mask
some error files|^plot-maps: partial/pm_err00: no such file|--dir partial
negative standard error|^plot-maps: negative/mm_simmet_err00: line 3: a negative standard error$|--dir negative
error file of another mesh|^plot-maps: coarse/pm_err00: a 8 x 8 mesh, but coarse/pp00 has 16 x 16$|--dir coarse
no result files|^plot-maps: empty/pp00: no such file|--dir empty
EOF
echo "plot-maps: passed"
