#!/usr/bin/env bash
# Renders fixture profile files with scripts/plot-profiles: every picture must be a PNG of the
# promised size that is really drawn, with error bars exactly where standard errors are given;
# bad options and files give one clear line and status 1.
#   plot_profiles_test.sh PLOT_PROFILES
# Exits 77 (skipped) where gnuplot is not installed.
set -euo pipefail
plot_profiles=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "SKIPPED: gnuplot is not installed (Debian package gnuplot-nox); plot-profiles needs it"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plot_profiles_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAILED: $1" >&2
    exit 1
}
# shellcheck source=tests/picture_checks.sh
source "$here/picture_checks.sh"

# Writes the four profile files of each map STEM into DIRECTORY: bins at the centres of a unit
# box of 32 x 32 cells (radii 0 to 0.7, eight sectors, cuts from -0.5 to 0.5), the mean the awk
# expression MEAN of the centre c, the bin k and the number s of the stem (1, 2, ...), the
# standard error the expression STDERR (nan allowed).
write_profiles() {
    local directory=$1 mean=$2 stderr=$3 stem kind s=0
    shift 3
    mkdir -p "$directory"
    for stem in "$@"; do
        s=$((s + 1))
        for kind in radial angular cut_x cut_y; do
            awk -v kind="$kind" -v s="$s" 'BEGIN {
                split("radial r angular angle_deg cut_x x cut_y y", name, " ")
                for (i = 1; i < 8; i += 2) if (name[i] == kind) header = name[i + 1]
                printf "# %s\tmean\tstderr\tcells\n", header
                for (k = 0; k < 32; k++) {
                    if (kind == "radial") { c = k / 32; if (c > 0.7) break }
                    else if (kind == "angular") { c = 22.5 + 45 * k; if (k == 8) break }
                    else c = -0.5 + k / 32
                    printf "%g\t%s\t%s\t%d\n", c, '"$mean"', '"$stderr"', 4 + k
                }
            }' >"$directory/${stem}_${kind}00"
        done
    done
}
symmetrised=(pp_simmet pm_simmet mm_simmet)
# Pictures of 1400 x 1000 pixels.
# shellcheck disable=SC2054 # the commas belong to the option value
picture=(--size 7in,5in --dpi 200)
plain=(pp pm mm)

write_profiles bars 'sin(c * 20 + s)' '0.3' "${symmetrised[@]}" "${plain[@]}"
write_profiles nobars 'sin(c * 20 + s)' '"nan"' "${symmetrised[@]}"
write_profiles plain_only 'cos(c * 20 + s)' '0.2' "${plain[@]}"
# Bins without cells: no mean and no error, a gap in the curve.
write_profiles gaps '(k % 5 == 2) ? "nan" : sin(c * 20 + s)' '(k % 5 == 2) ? "nan" : 0.1' \
    "${symmetrised[@]}"

# name | directory | options
while IFS='|' read -r name directory options; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086 # the options are words meant to be split
    "$plot_profiles" --dir "$directory" $options "${picture[@]}" --out "$name.png" ||
        fail "$name: status $?"
    # Twelve curves over four or twelve panels: well over a few thousand of the 350,000 pixels
    # sampled.
    check_drawn "$name.png" 1400 1000 4000
done <<'EOF'
with error bars|bars|--curves together
without error bars|nobars|
plain maps|plain_only|--maps plain
bins without cells|gaps|
window and value range|bars|--window 0.2 --yrange=-2:2
each curve apart|bars|--curves apart
logarithmic|bars|--log --curves together
logarithmic and apart|plain_only|--maps plain --log
EOF
# The error bars are drawn, in the colours of their curves: more coloured pixels than the same
# curves without standard errors.
read -r _ with_bars _ < <(colour_summary "with error bars.png.colours")
read -r _ without_bars _ < <(colour_summary "without error bars.png.colours")
echo "coloured pixels: $with_bars with error bars, $without_bars without"
[ $((with_bars * 10)) -gt $((without_bars * 12)) ] ||
    fail "error bars of 0.3 add no colour: $with_bars coloured pixels against $without_bars"

# Formats by the extension, in a directory and under a name with blanks, and their sizes.
mkdir "profiles of the run"
while IFS='|' read -r out format size width height; do
    [ -n "$out" ] || continue
    "$plot_profiles" --dir bars --profiles radial --size "$size" --dpi 100 \
        --out "profiles of the run/$out" || fail "$out: status $?"
    check_format "profiles of the run/$out" "$format"
    check_size_cm "profiles of the run/$out" "$format" "$width" "$height"
done <<'EOF'
radial.png|png|17.8,6|17.8|6
radial.pdf|pdf|17.8,6|17.8|6
radial profile.SVG|svg|8.6,5|8.6|5
EOF
check_png "profiles of the run/radial.png" 701 236

# The bin of zero separation (the first annulus, the cut's bin at 0) of 100 is drawn but does
# not set the value range: the other bins fill their panels as they do without it, instead of
# a flat line at the bottom, and a label gives its value.
write_profiles spike '(kind != "angular" && (kind == "radial" ? k == 0 : c == 0)) ? 100 : sin(c * 20 + s)' \
    '0.3' "${symmetrised[@]}"
for directory in bars spike; do
    "$plot_profiles" --dir "$directory" --profiles radial,cut_x,cut_y --curves together \
        "${picture[@]}" --out "zero bin $directory.png" || fail "zero bin $directory: status $?"
    check_drawn "zero bin $directory.png" 1400 1000 4000
done
read -r _ without_spike _ < <(colour_summary "zero bin bars.png.colours")
read -r _ with_spike _ < <(colour_summary "zero bin spike.png.colours")
echo "coloured pixels: $with_spike with a zero bin of 100, $without_spike without"
[ $((with_spike * 10)) -gt $((without_spike * 8)) ] ||
    fail "a zero bin of 100 squashes the curves: $with_spike coloured pixels against $without_spike"
# Off the scale, the zero bins' values are written in the panels: more text than without.
dark_pixels() { awk '$2 < 100 && $3 < 100 && $4 < 100 { n += $1 } END { print n + 0 }' "$1"; }
text_without=$(dark_pixels "zero bin bars.png.colours")
text_with=$(dark_pixels "zero bin spike.png.colours")
echo "dark pixels: $text_with with a zero bin of 100, $text_without without"
[ "$text_with" -gt $((text_without + 500)) ] ||
    fail "the zero bins off the scale are not named: $text_with dark pixels against $text_without"

# One panel per map: each colour in its own third; together all three share each panel. With
# error bars auto means apart, without them together.
red='#b2182b'
green='#1b7837'
blue='#2166ac'
for curves in apart together auto; do
    "$plot_profiles" --dir bars --profiles radial --curves "$curves" --no-title "${picture[@]}" \
        --out "curves $curves.png" || fail "--curves $curves: status $?"
done
for colour in "$red" "$green" "$blue"; do
    read -r -a apart < <(strip_counts "curves apart.png" "$colour" 3 x)
    read -r -a together < <(strip_counts "curves together.png" "$colour" 3 x)
    echo "$colour: ${apart[*]} apart, ${together[*]} together"
    lit=0
    for s in 0 1 2; do [ "${apart[$s]}" -lt 20 ] || lit=$((lit + 1)); done
    [ "$lit" = 1 ] || fail "--curves apart: $colour in the thirds ${apart[*]}, not in one"
    { [ "${together[0]}" -gt 100 ] && [ "${together[2]}" -gt 100 ]; } ||
        fail "--curves together: $colour in the thirds ${together[*]}, not across the panel"
done
cmp -s "curves auto.png" "curves apart.png" || fail "--curves auto with error bars is not apart"
for curves in auto together; do
    "$plot_profiles" --dir nobars --profiles radial --curves "$curves" --no-title "${picture[@]}" \
        --out "nobars $curves.png" || fail "nobars --curves $curves: status $?"
done
cmp -s "nobars auto.png" "nobars together.png" || fail "--curves auto without error bars is not together"

# --log: means from 1 down to 3e-4 lie near the bottom of a linear axis, all over a logarithmic
# one; negative means are drawn by their magnitude.
write_profiles decay '10 ^ (-5 * c)' '0.01' "${symmetrised[@]}"
write_profiles negative_decay '-(10 ^ (-5 * c))' '0.01' "${symmetrised[@]}"
for scale in linear log; do
    options=(--profiles radial --curves together --no-title)
    [ "$scale" = linear ] || options+=(--log)
    "$plot_profiles" --dir decay "${options[@]}" "${picture[@]}" --out "decay $scale.png" ||
        fail "decay $scale: status $?"
done
# The three curves are alike; mm's, drawn last, is the one seen. On a linear axis it falls
# through the middle third in a few steep segments, on a logarithmic one it crosses it slowly.
read -r _ linear_middle _ < <(strip_counts "decay linear.png" "$blue" 3 y)
read -r _ log_middle _ < <(strip_counts "decay log.png" "$blue" 3 y)
echo "pixels of $blue in the middle third: $linear_middle on a linear axis, $log_middle on a logarithmic one"
[ "$log_middle" -gt $((linear_middle * 2 + 50)) ] ||
    fail "--log: $log_middle pixels of the curve in the middle third, $linear_middle without it"
"$plot_profiles" --dir negative_decay --profiles radial --curves together --log --no-title \
    "${picture[@]}" --out "negative log.png" || fail "negative log: status $?"
check_drawn "negative log.png" 1400 1000 2000

# --units spacing scales the separations and the window with them: a window of 0.001 mean
# spacings holds bins when a spacing is 100 box lengths, none of the shifted cut in box units.
mkdir only_radial offset
cp bars/*_radial00 only_radial/
cp bars/* offset/ && awk 'NR == 1 { print; next } { $1 += 1 / 64; print }' OFS='\t' \
    bars/pp_simmet_cut_x00 >offset/pp_simmet_cut_x00
"$plot_profiles" --dir offset --units spacing --density 0.0001 --window 0.001 --out spacing.svg ||
    fail "--units spacing: status $?"
check_format spacing.svg svg
# Only the profiles asked for are read.
"$plot_profiles" --dir only_radial --profiles radial --out radial.pdf || fail "--profiles radial: status $?"
check_format radial.pdf pdf

# Bad options and files: one line naming the problem, status 1, no picture.
mkdir empty_file header_only bad_header bad_row negative
cp bars/* empty_file/ && : >empty_file/pm_simmet_cut_y00
cp bars/* header_only/ && head -n 1 bars/mm_simmet_radial00 >header_only/mm_simmet_radial00
cp bars/* bad_header/ && sed -i '1s/# r/# x/' bad_header/pp_simmet_radial00
cp bars/* bad_row/ && sed -i '3s/\t[^\t]*$//' bad_row/pm_simmet_angular00
cp bars/* negative/ && awk 'NR == 4 { $3 = -$3 } { print }' OFS='\t' \
    bars/pp_simmet_cut_x00 >negative/pp_simmet_cut_x00
while IFS='|' read -r name pattern options; do
    [ -n "$name" ] || continue
    # shellcheck disable=SC2086
    expect_failure "$name" "$pattern" bad.png "$plot_profiles" $options --out bad.png
done <<'EOF'
missing profile file|^plot-profiles: plain_only/pp_simmet_radial00: no such file \(run dislocorr --profiles in that directory first\)$|--dir plain_only
missing directory|^plot-profiles: no directory nowhere$|--dir nowhere
empty file|^plot-profiles: empty_file/pm_simmet_cut_y00: the file is empty$|--dir empty_file
header only|^plot-profiles: header_only/mm_simmet_radial00: the file has no rows after its header$|--dir header_only
wrong header|^plot-profiles: bad_header/pp_simmet_radial00: line 1 is not the header "# r<TAB>mean<TAB>stderr<TAB>cells"$|--dir bad_header
three columns|^plot-profiles: bad_row/pm_simmet_angular00: line 3 is not "angle_deg<TAB>mean<TAB>stderr<TAB>cells"|--dir bad_row
negative standard error|^plot-profiles: negative/pp_simmet_cut_x00: line 4: a negative standard error$|--dir negative
window between the bins|^plot-profiles: offset/pp_simmet_cut_x00: no bin lies within --window 0.001$|--dir offset --window 0.001
window zero|^plot-profiles: --window needs a positive separation, not '0'$|--dir bars --window 0
window text|^plot-profiles: --window needs a positive separation, not 'abc'$|--dir bars --window abc
yrange reversed|^plot-profiles: --yrange needs LOW:HIGH, two numbers with LOW below HIGH, not '2:1'$|--dir bars --yrange 2:1
yrange one number|^plot-profiles: --yrange needs LOW:HIGH.*not '2'$|--dir bars --yrange 2
unknown set|^plot-profiles: --maps needs symmetrised or plain, not 'both'$|--dir bars --maps both
unknown option|^plot-profiles: unknown argument --errors$|--dir bars --errors
profiles unknown|^plot-profiles: --profiles needs names of profiles \(radial, angular, cut_x, cut_y\) separated by commas, not 'radial,cut_z'$|--dir bars --profiles radial,cut_z
profiles twice|^plot-profiles: --profiles names cut_x twice$|--dir bars --profiles cut_x,radial,cut_x
profiles empty|^plot-profiles: --profiles needs at least one profile$|--dir bars --profiles=
profile not asked for missing|^plot-profiles: only_radial/pp_simmet_angular00: no such file|--dir only_radial --profiles radial,angular
curves unknown|^plot-profiles: --curves needs auto, apart or together, not 'stacked'$|--dir bars --curves stacked
log with a range through zero|^plot-profiles: --yrange of --log needs a positive LOW, not '0:1'$|--dir bars --log --yrange 0:1
spacing without a density|^plot-profiles: --units spacing needs the run's density|--dir bars --units spacing
size|^plot-profiles: --size needs WIDTH or WIDTH,HEIGHT.*not '17.8cm,'$|--dir bars --size 17.8cm,
too many pixels|^plot-profiles: --size and --dpi 2400 make a PNG of more than 20000 pixels a side$|--dir bars --size 100 --dpi 2400
EOF
while IFS='|' read -r name pattern out; do
    [ -n "$name" ] || continue
    expect_failure "$name" "$pattern" "$out" "$plot_profiles" --dir bars --out "$out"
done <<'EOF'
another format|^plot-profiles: --out profiles.jpg: cannot write .jpg pictures; the name must end in .png, .pdf or .svg$|profiles.jpg
no extension|^plot-profiles: --out profiles: the name has no extension|profiles
no such directory|^plot-profiles: cannot write nowhere/profiles.pdf$|nowhere/profiles.pdf
EOF
expect_failure "title of two lines" '^plot-profiles: --title must be one line of text$' bad.png \
    "$plot_profiles" --dir bars --title $'first\nsecond' --out bad.png
echo "plot-profiles: passed"
