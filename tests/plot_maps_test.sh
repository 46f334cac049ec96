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
# The significance tests each map against the value of uncorrelated positions: the integrals
# of a run's summary, here 0, or else the mean of the map's cells, which is 0.5 for noisy.
for map in pp mm pm; do
    printf '\t%s00 integrálja:\t0\n\t%s_simmet0 integrálja:\t0\n' "$map" "$map"
done >zero_integrals
# steps: 0 for x < 0 and 1 beyond, mean 0.5, standard errors 0.1: against the mean the left half
# lies 5 standard errors below, against 0 it lies at 0.
write_maps steps 16 'x < 0 ? 0 : 1' "${maps[@]}"
write_maps steps 16 '0.1' "${errors[@]}"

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
error files mask the left half|noisy|--cbrange -1:1 --summary zero_integrals|#f4a582|30000|60000
sigmas 0.5 masks nothing|noisy|--cbrange -1:1 --sigmas 0.5 --summary zero_integrals|#f4a582|60000|110000
ratio puts the right half at 5|noisy|--significance ratio --summary zero_integrals|#b2182b|30000|60000
ratio against the maps' own mean puts the left half at -5|steps|--significance ratio|#2166ac|30000|60000
ratio against the summary's 0 leaves the left half at 0|steps|--significance ratio --summary zero_integrals|#2166ac|0|1500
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

# Formats by the extension, whatever its case, in a directory and under a name with blanks
# (gnuplot never sees either), and their sizes: --size in cm, mm or inches, PNGs at --dpi.
mkdir "run with blanks" "pictures of the run"
cp run/* "run with blanks/"
while IFS='|' read -r out format size width height; do
    [ -n "$out" ] || continue
    "$plot_maps" --dir "run with blanks" --lx 2 --ly 1 --maps pm_simmet --size "$size" --dpi 100 \
        --out "pictures of the run/$out" || fail "$out: status $?"
    check_format "pictures of the run/$out" "$format"
    check_size_cm "pictures of the run/$out" "$format" "$width" "$height"
done <<'EOF'
maps.png|png|8.6,6|8.6|6
maps.pdf|pdf|8.6,6|8.6|6
maps.svg|svg|86mm,60mm|8.6|6
maps of the run.PDF|pdf|3in,2in|7.62|5.08
maps.Svg|svg|17.8,9|17.8|9
EOF
check_png "pictures of the run/maps.png" 339 236
# Without a height the picture is as high as its panels at their aspect ratio need: a box
# twice as wide as high gives a lower picture than a square one.
png_height() { od -An -tu1 -j 20 -N 4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'; }
"$plot_maps" --dir run --lx 2 --ly 1 --maps pm --size 8.6 --dpi 100 --out wide.png || fail "wide: status $?"
"$plot_maps" --dir run --lx 1 --ly 1 --maps pm --size 8.6 --dpi 100 --out square.png || fail "square: status $?"
check_png wide.png 339 "$(png_height wide.png)"
[ "$(png_height wide.png)" -lt "$(png_height square.png)" ] ||
    fail "a box twice as wide gives a picture $(png_height wide.png) pixels high, a square one $(png_height square.png)"
# The run's own console output gives the density for units of the mean spacing.
(cd run && "$dislocorr" 2 1 12 6 ../input/conf*.txt >summary.txt)
"$plot_maps" --dir run --lx 2 --ly 1 --units spacing --summary run/summary.txt --out spacing.svg ||
    fail "--summary: status $?"
check_format spacing.svg svg

# Selection, layout and scale, read from where the colours land. signs: pp and mm +1, pm and
# pp_simmet -1, so that the panels of pm and pp_simmet are blue and the others red.
blue='#2166ac'
red='#b2182b'
mkdir signs
write_map signs/pp00 16 '1'
write_map signs/mm00 16 '1'
write_map signs/pm00 16 '-1'
write_map signs/pp_simmet00 16 '-1'
write_map signs/pm_simmet00 16 '0'
write_map signs/mm_simmet00 16 '0'
# name | options | colour | strips | axis | the strips holding panels of that colour (1) or only
# the colour bar's end of it (0)
while IFS='|' read -r name options colour parts axis expected; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086 # the options are words meant to be split
    "$plot_maps" --dir signs --cbrange -1:1 $options --size 17.8,8 --dpi 100 --out "$name.png" ||
        fail "$name: status $?"
    read -r -a counts < <(strip_counts "$name.png" "$colour" "$parts" "$axis")
    read -r -a want <<<"$expected"
    echo "$name: ${counts[*]} pixels of $colour"
    for s in "${!want[@]}"; do
        if [ "${want[$s]}" = 1 ]; then
            [ "${counts[$s]}" -gt 1000 ] || fail "$name: strip $s has ${counts[$s]} pixels of $colour, not a panel's"
        else
            [ "${counts[$s]}" -lt 150 ] || fail "$name: strip $s has ${counts[$s]} pixels of $colour, not only a colour bar's"
        fi
    done
done <<'EOF'
row in the order given|--maps pm,pp --layout row|#2166ac|2|x|1 0
row in the order given, red|--maps pm,pp --layout row|#b2182b|2|x|0 1
column in the order given|--maps pm,pp --layout column|#2166ac|2|y|1 0
grid of four in two columns|--maps pp,pm,mm,pp_simmet|#2166ac|2|x|0 1
grid of four in two columns, red|--maps pp,pm,mm,pp_simmet|#b2182b|2|x|1 0
row of four|--maps pp,pm,mm,pp_simmet --layout row|#2166ac|4|x|0 1 0 1
grid of the default six in three columns|--layout grid|#2166ac|3|x|1 1 0
EOF
# A single map is one panel with its colour bar: a panel of one colour, and the bar's many.
"$plot_maps" --dir signs --maps pm --cbrange -1:1 --size 8.6 --dpi 150 --out single.png ||
    fail "single: status $?"
check_drawn single.png 508 "$(png_height single.png)" 1000
# --scale each: a panel of 0.1 everywhere beside one of 1 gets its own range, and the end colour;
# on the shared range it stays pale.
mkdir tenth
write_map tenth/pp00 16 '1'
write_map tenth/pm00 16 '0.1'
for scale in shared each; do
    "$plot_maps" --dir tenth --maps pp,pm --layout row --scale "$scale" --size 17.8,8 --dpi 100 \
        --out "$scale.png" || fail "--scale $scale: status $?"
done
read -r _ shared_right < <(strip_counts shared.png "$red" 2 x)
read -r _ each_right < <(strip_counts each.png "$red" 2 x)
echo "the panel of 0.1: $shared_right dark red pixels on a shared scale, $each_right on its own"
{ [ "$shared_right" -lt 150 ] && [ "$each_right" -gt 1000 ]; } ||
    fail "--scale each: the panel of 0.1 has $each_right dark red pixels, shared $shared_right"
# --units spacing: a window of one mean spacing, 1/sqrt(16) = 0.25 of the box, keeps only the
# red middle of halves; three spacings reach the blue.
printf 'Nr. of dislocations:\t16\nDislocation density:\t16\n' >summary16.txt
for spacings in 1 3; do
    "$plot_maps" --dir halves --cbrange -1:1 --units spacing --summary summary16.txt \
        --window-x "$spacings" --size 17.8,8 --dpi 100 --out "spacings$spacings.png" ||
        fail "--window-x $spacings spacings: status $?"
done
"$plot_maps" --dir halves --cbrange -1:1 --units spacing --density 16 --window-x 1 --size 17.8,8 \
    --dpi 100 --out density16.png || fail "--density: status $?"
cmp -s density16.png spacings1.png || fail "--density 16 draws another picture than a summary of 16"
read -r one_spacing < <(strip_counts spacings1.png "$blue" 1 x)
read -r three_spacings < <(strip_counts spacings3.png "$blue" 1 x)
{ [ "$one_spacing" -lt 150 ] && [ "$three_spacings" -gt 1000 ]; } ||
    fail "--units spacing: $one_spacing blue pixels within one spacing, $three_spacings within three"
# Titles: the default's three lines push the panel down further than a given line, --no-title
# lets it rise; quotes and backslashes in the text are no trouble for gnuplot.
for title in default given none; do
    case $title in
        default) title_options=() ;;
        given) title_options=(--title "pm's \"dipoles\" \\n") ;;
        none) title_options=(--no-title) ;;
    esac
    "$plot_maps" --dir signs --maps pm --cbrange -1:1 "${title_options[@]}" --size 8.6,8 --dpi 150 \
        --out "title $title.png" || fail "title $title: status $?"
done
default=$(first_frame_row "title default.png")
given=$(first_frame_row "title given.png")
untitled=$(first_frame_row "title none.png")
echo "the panel's frame begins at row $default with the default title, $given with one line, $untitled without"
{ [ "$untitled" -lt $((given - 15)) ] && [ "$given" -lt $((default - 15)) ]; } ||
    fail "titles: the frame begins at row $default (default), $given (one line), $untitled (none)"
cmp -s "title default.png" "title given.png" && fail "--title draws the default title"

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
maps unknown|^plot-maps: --maps needs names of maps \(pp, pm, mm, pp_simmet, pm_simmet, mm_simmet\) separated by commas, not 'pm,pq'$|--dir halves --maps pm,pq
maps with a file's name|^plot-maps: --maps needs names of maps.*not 'pp_err'$|--dir halves --maps pp_err
maps twice|^plot-maps: --maps names pm twice$|--dir halves --maps pm,pp,pm00
maps empty|^plot-maps: --maps needs at least one map$|--dir halves --maps=
maps with an empty name|^plot-maps: --maps needs names of maps.*not 'pm,,pp'$|--dir halves --maps pm,,pp
layout unknown|^plot-maps: --layout needs grid, row or column, not 'diagonal'$|--dir halves --layout diagonal
scale unknown|^plot-maps: --scale needs shared or each, not 'both'$|--dir halves --scale both
units unknown|^plot-maps: --units needs box or spacing, not 'm'$|--dir halves --units m
spacing without a density|^plot-maps: --units spacing needs the run's density: --density RHO or --summary FILE|--dir halves --units spacing
density zero|^plot-maps: --density needs a positive density, not '0'$|--dir halves --units spacing --density 0
summary missing|^plot-maps: nowhere.txt: no such readable file \(--summary needs the console output of the run\)$|--dir halves --units spacing --summary nowhere.txt
summary without a density|^plot-maps: halves/pp00: no line 'Dislocation density:<TAB>RHO'|--dir halves --units spacing --summary halves/pp00
density twice|^plot-maps: --density and --summary both give the density; give one$|--dir halves --units spacing --density 4 --summary summary16.txt
size zero|^plot-maps: --size needs WIDTH or WIDTH,HEIGHT, positive lengths in cm \(or with mm or in\), not '0'$|--dir halves --size 0
size in points|^plot-maps: --size needs WIDTH or WIDTH,HEIGHT.*not '8,6pt'$|--dir halves --size 8,6pt
size without a height|^plot-maps: --size needs WIDTH or WIDTH,HEIGHT.*not '8,'$|--dir halves --size 8,
size of three|^plot-maps: --size needs WIDTH or WIDTH,HEIGHT.*not '8,6,4'$|--dir halves --size 8,6,4
size too small|^plot-maps: --size 2,2 leaves no room for 3 x 2 panels of 8 pt text$|--dir halves --size 2,2
font size|^plot-maps: --font-size needs a positive size in points, not '-8'$|--dir halves --font-size -8
size beyond 200 cm|^plot-maps: --size 300,10: a picture of at most 200 cm a side, not more$|--dir halves --size 300,10
too many pixels|^plot-maps: --size and --dpi 2400 make a PNG of more than 20000 pixels a side$|--dir halves --size 100 --dpi 2400
fitted height beyond 200 cm|^plot-maps: the panels need a picture [0-9.]+ cm high, more than 200 cm; give --size W,H$|--dir halves --layout column --size 100
dpi too small|^plot-maps: --dpi needs a whole number from 10 to 2400, not '5'$|--dir halves --dpi 5
dpi with a fraction|^plot-maps: --dpi needs a whole number from 10 to 2400, not '150.5'$|--dir halves --dpi 150.5
EOF
# Names that say no format the scripts write, or that cannot be written: refused before
# anything is drawn, no file left behind.
mkdir names
while IFS='|' read -r name pattern out; do
    [ -n "$name" ] || continue
    expect_failure "$name" "$pattern" "$out" "$plot_maps" --dir halves --out "$out"
done <<'EOF'
another format|^plot-maps: --out names/maps.eps: cannot write .eps pictures; the name must end in .png, .pdf or .svg$|names/maps.eps
a text file|^plot-maps: --out names/maps.png.txt: cannot write .txt pictures|names/maps.png.txt
no extension|^plot-maps: --out names/maps: the name has no extension; it must end in .png, .pdf or .svg$|names/maps
only an extension|^plot-maps: --out names/.png: the name has no extension|names/.png
a directory with a dot|^plot-maps: --out names.d/maps: the name has no extension|names.d/maps
a blank extension|^plot-maps: --out names/maps. png: cannot write . png pictures|names/maps. png
no such directory|^plot-maps: cannot write nowhere/maps.png$|nowhere/maps.png
EOF
expect_failure "title of two lines" '^plot-maps: --title must be one line of text$' bad.png \
    "$plot_maps" --dir halves --title $'first\nsecond' --out bad.png
expect_failure "label of two lines" '^plot-maps: --xlabel must be one line of text$' bad.png \
    "$plot_maps" --dir halves --xlabel $'Δx\r' --out bad.png
echo "plot-maps: passed"
