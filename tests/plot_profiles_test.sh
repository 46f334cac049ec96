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
    # Twelve curves over four panels: well over a few thousand of the 350,000 pixels sampled.
    check_drawn "$name.png" 1400 1000 4000
done <<'EOF'
with error bars|bars|--curves together
without error bars|nobars|
plain maps|plain_only|--maps plain
bins without cells|gaps|
window and value range|bars|--window 0.2 --yrange=-2:2
EOF
# The error bars are drawn, in the colours of their curves: more coloured pixels than the same
# curves without standard errors.
read -r _ with_bars _ < <(colour_summary "with error bars.png.colours")
read -r _ without_bars _ < <(colour_summary "without error bars.png.colours")
echo "coloured pixels: $with_bars with error bars, $without_bars without"
[ $((with_bars * 10)) -gt $((without_bars * 12)) ] ||
    fail "error bars of 0.3 add no colour: $with_bars coloured pixels against $without_bars"

# Bad options and files: one line naming the problem, status 1, no picture.
mkdir empty_file header_only bad_header bad_row negative offset
cp bars/* empty_file/ && : >empty_file/pm_simmet_cut_y00
cp bars/* header_only/ && head -n 1 bars/mm_simmet_radial00 >header_only/mm_simmet_radial00
cp bars/* bad_header/ && sed -i '1s/# r/# x/' bad_header/pp_simmet_radial00
cp bars/* bad_row/ && sed -i '3s/\t[^\t]*$//' bad_row/pm_simmet_angular00
cp bars/* negative/ && awk 'NR == 4 { $3 = -$3 } { print }' OFS='\t' \
    bars/pp_simmet_cut_x00 >negative/pp_simmet_cut_x00
cp bars/* offset/ && awk 'NR == 1 { print; next } { $1 += 1 / 64; print }' OFS='\t' \
    bars/pp_simmet_cut_x00 >offset/pp_simmet_cut_x00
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
EOF
echo "plot-profiles: passed"
