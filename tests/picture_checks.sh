# shellcheck shell=bash
# Checks shared by the tests of the plotting scripts; sourced, after the test has defined fail.

# A PNG of the promised size: the signature, then the IHDR chunk with the width and height, and an
# IEND chunk at the very end.
check_png() {
    local png=$1 want_width=$2 want_height=$3 header trailer width height
    [ -s "$png" ] || fail "$png was not written"
    header=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
    [ "${header:0:16}" = 89504e470d0a1a0a ] || fail "$png has no PNG signature: $header"
    [ "${header:24:8}" = 49484452 ] || fail "$png does not start with an IHDR chunk: $header"
    width=$((16#${header:32:8}))
    height=$((16#${header:40:8}))
    { [ "$width" = "$want_width" ] && [ "$height" = "$want_height" ]; } ||
        fail "$png is $width x $height, not $want_width x $want_height"
    trailer=$(tail -c 12 "$png" | od -An -tx1 | tr -d ' \n')
    [ "$trailer" = 0000000049454e44ae426082 ] || fail "$png does not end in an IEND chunk: $trailer"
}

# gnuplot decodes the picture again (a truncated or corrupt PNG fails here) and lists every
# second pixel of every second row; HISTOGRAM gets one "count red green blue" line per colour.
decode_png() {
    gnuplot -e "set table \"$2.pixels\"; plot \"$1\" binary filetype=png every 2:2 with rgbimage; unset table" \
        2>/dev/null || fail "gnuplot cannot decode $1"
    awk 'NF == 7 && $1 ~ /^[0-9]/ { n[$3 " " $4 " " $5]++ } END { for (c in n) print n[c], c }' \
        "$2.pixels" >"$2"
    rm "$2.pixels"
}

# Prints "pixels coloured colours" of a histogram: the pixels, those whose channels differ (text,
# axes and a blank canvas are grey, so these are what the plots drew in colour) and their
# distinct colours.
colour_summary() {
    awk '{
            pixels += $1
            low = $2; high = $2
            if ($3 < low) low = $3; if ($3 > high) high = $3
            if ($4 < low) low = $4; if ($4 > high) high = $4
            if (high - low > 8) { coloured += $1; colours++ }
        }
        END { print pixels + 0, coloured + 0, colours + 0 }' "$1"
}

# Prints how many of the pixels of a histogram have exactly the colour "#rrggbb".
colour_count() {
    awk -v r=$((16#${2:1:2})) -v g=$((16#${2:3:2})) -v b=$((16#${2:5:2})) '
        $2 == r && $3 == g && $4 == b { n += $1 } END { print n + 0 }' "$1"
}

# A picture that decodes to WIDTH x HEIGHT pixels, at least MIN_COLOURED of the pixels sampled
# coloured, in more than 50 colours: really drawn, not a blank canvas with a frame. Leaves the
# histogram in PNG.colours.
check_drawn() {
    local png=$1 width=$2 height=$3 min_coloured=$4 pixels coloured colours sampled
    check_png "$png" "$width" "$height"
    decode_png "$png" "$png.colours"
    read -r pixels coloured colours < <(colour_summary "$png.colours")
    sampled=$((((width + 1) / 2) * ((height + 1) / 2)))
    [ "$pixels" = "$sampled" ] || fail "gnuplot read $pixels pixels of $png, not $sampled"
    [ "$coloured" -ge "$min_coloured" ] || fail "$png: only $coloured coloured pixels, it looks blank"
    [ "$colours" -gt 50 ] || fail "$png: only $colours distinct colours, it looks blank"
}

# Runs a command that must fail: status 1, a first line of standard error matching PATTERN (an
# extended regular expression), and no file OUTPUT left behind.
expect_failure() {
    local name=$1 pattern=$2 output=$3 status=0
    shift 3
    "$@" 2>stderr.txt >/dev/null || status=$?
    [ "$status" = 1 ] || fail "$name: status $status, not 1 (stderr: $(cat stderr.txt))"
    head -n 1 stderr.txt | grep -Eq "$pattern" ||
        fail "$name: unexpected message: $(head -n 1 stderr.txt), wanted /$pattern/"
    [ ! -e "$output" ] || fail "$name: $output was written"
}
