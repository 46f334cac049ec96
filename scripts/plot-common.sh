# shellcheck shell=bash
# shellcheck disable=SC2034 # the variables set here are the results the scripts read
# What plot-maps and plot-profiles share: the picture's format, size and font, the units of the
# separation axes, titles and labels, and the checks of their option values. Sourced by both
# after they have set program and defined fail.

# Decimal numbers that gnuplot and awk read alike.
number_pattern='^[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)?$'
is_positive() {
    local mantissa=${1%%[eE]*}
    [[ $1 =~ $number_pattern && $1 != -* && $mantissa =~ [1-9] ]]
}

# The format of the picture named NAME, from its extension (any case): sets picture_format to
# png, pdf or svg. Any other name is refused, so that no file ever holds another format than
# its name says.
picture_format_of() {
    local name=$1 base extension
    [ -n "$name" ] || fail "--out needs a file name"
    base=${name##*/}
    [[ $base == ?*.* ]] ||
        fail "--out $name: the name has no extension; it must end in .png, .pdf or .svg"
    extension=${base##*.}
    case ${extension,,} in
        png | pdf | svg) picture_format=${extension,,} ;;
        *) fail "--out $name: cannot write .$extension pictures; the name must end in .png, .pdf or .svg" ;;
    esac
}

# A length with an optional unit (cm, the default, mm or in), printed in centimetres.
length_in_cm() {
    local given=$1 number unit
    number=${given%%[a-z]*}
    unit=${given#"$number"}
    is_positive "$number" || return 1
    case $unit in
        "" | cm) awk -v v="$number" 'BEGIN { printf "%.6g\n", v }' ;;
        mm) awk -v v="$number" 'BEGIN { printf "%.6g\n", v / 10 }' ;;
        in) awk -v v="$number" 'BEGIN { printf "%.6g\n", v * 2.54 }' ;;
        *) return 1 ;;
    esac
}

# --size WIDTH[,HEIGHT]: sets width_cm and height_cm (empty: the script fits the height to its
# panels).
parse_size() {
    local given=$1 width height=
    width=${given%%,*}
    [[ $given != *,* ]] || height=${given#*,}
    if ! width_cm=$(length_in_cm "$width") ||
        { [[ $given == *,* ]] && ! height_cm=$(length_in_cm "$height"); }; then
        fail "--size needs WIDTH or WIDTH,HEIGHT, positive lengths in cm (or with mm or in), not '$given'"
    fi
    [[ $given == *,* ]] || height_cm=
    awk -v w="$width_cm" -v h="${height_cm:-1}" 'BEGIN { exit !(w <= 200 && h <= 200) }' ||
        fail "--size $given: a picture of at most 200 cm a side, not more"
}

# --font-size PT and --dpi N.
check_font_and_resolution() {
    is_positive "$1" || fail "--font-size needs a positive size in points, not '$1'"
    if ! [[ $2 =~ ^[1-9][0-9]{1,3}$ ]] || [ "$2" -gt 2400 ]; then
        fail "--dpi needs a whole number from 10 to 2400, not '$2'"
    fi
}

# One line of text for a gnuplot string: gnuplot's single quotes take everything but a quote,
# which doubles; a line break or other control character would end the command, so it is refused.
check_text() {
    [[ $2 != *[[:cntrl:]]* ]] || fail "$1 must be one line of text"
}
gnuplot_text() {
    printf "'%s'" "${1//\'/\'\'}"
}

# --units UNITS with --density DENSITY or --summary SUMMARY: sets unit_scale, the factor from box units to the axes' units, and the
# unit printed in the labels. The mean spacing of the dislocations is 1/sqrt(rho), rho the
# density the run printed (--density, or the "Dislocation density:" line of its console output
# saved with --summary).
axis_units() {
    local units=$1 density=$2 summary=$3
    case $units in
        box)
            unit_scale=1
            unit_label="(box units)"
            ;;
        spacing)
            if [ -n "$summary" ]; then
                [ -z "$density" ] || fail "--density and --summary both give the density; give one"
                { [ -f "$summary" ] && [ -r "$summary" ]; } ||
                    fail "$summary: no such readable file (--summary needs the console output of the run)"
                density=$(awk -F '\t' '$1 == "Dislocation density:" { print $2; exit }' "$summary")
                is_positive "$density" ||
                    fail "$summary: no line 'Dislocation density:<TAB>RHO' with a positive RHO (the console output of a dislocorr run)"
            fi
            [ -n "$density" ] ||
                fail "--units spacing needs the run's density: --density RHO or --summary FILE (the run's console output)"
            is_positive "$density" || fail "--density needs a positive density, not '$density'"
            unit_scale=$(awk -v rho="$density" 'BEGIN { printf "%.17g\n", sqrt(rho) }')
            unit_label="/ (1/√ρ)"
            ;;
        *) fail "--units needs box or spacing, not '$units'" ;;
    esac
}

# The gnuplot terminal of the picture, WIDTH x HEIGHT cm, fonts of FONT points. PNG has DPI
# pixels per inch; cairo draws a point of text as 96/72 pixels, hence the scale of text and
# lines. SVG is drawn with one unit per point, so that it looks like the PDF, and given its size
# in centimetres afterwards (svg_in_cm).
terminal_of() {
    local format=$1 width=$2 height=$3 font=$4 resolution=$5
    gnuplot -e "set terminal ${format/png/pngcairo}" >/dev/null 2>&1 ||
        fail "the gnuplot installed has no terminal for .$format pictures (Debian: gnuplot-nox has them)"
    # A fitted height can exceed what --size allowed; and a PNG of more pixels than this would
    # take gnuplot minutes and gigabytes.
    awk -v h="$height" 'BEGIN { exit !(h <= 200) }' ||
        fail "the panels need a picture $height cm high, more than 200 cm; give --size W,H"
    if [ "$format" = png ] && ! awk -v w="$width" -v h="$height" -v dpi="$resolution" \
        'BEGIN { exit !(w / 2.54 * dpi <= 20000 && h / 2.54 * dpi <= 20000) }'; then
        fail "--size and --dpi $resolution make a PNG of more than 20000 pixels a side"
    fi
    awk -v format="$format" -v w="$width" -v h="$height" -v font="$font" -v dpi="$resolution" 'BEGIN {
        face = sprintf("noenhanced font \"sans,%g\"", font)
        if (format == "png")
            printf "pngcairo size %d,%d %s fontscale %.6g linewidth %.6g\n",
                w / 2.54 * dpi + 0.5, h / 2.54 * dpi + 0.5, face, dpi / 96, dpi / 96
        else if (format == "pdf") printf "pdfcairo size %.6gcm,%.6gcm %s\n", w, h, face
        else printf "svg size %.6g,%.6g fixed %s\n", w / 2.54 * 72, h / 2.54 * 72, face
    }'
}
svg_in_cm() {
    awk -v w="$2" -v h="$3" '
        !done && /^ width="[0-9.]+" height="[0-9.]+"$/ {
            printf " width=\"%.6gcm\" height=\"%.6gcm\"\n", w, h; done = 1; next
        }
        { print }' "$1" >"$1.sized" && mv "$1.sized" "$1"
}

# Runs gnuplot on SCRIPT in the scratch directory WORK, where it sees only fixed file names, so
# that no user-supplied path lands inside a gnuplot string; then copies PICTURE to OUT.
render() {
    local work=$1 script=$2 picture=$3 out=$4 what=$5
    if ! (cd "$work" && gnuplot "$script" 2>gnuplot.log); then
        cat "$work/gnuplot.log" >&2
        fail "gnuplot could not render the $what"
    fi
    [ "$picture_format" != svg ] || svg_in_cm "$work/$picture" "$width_cm" "$height_cm"
    { cat "$work/$picture" >"$out"; } 2>/dev/null || fail "cannot write $out"
}
