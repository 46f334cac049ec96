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

# A picture of FORMAT (png, pdf or svg) by its first bytes, whatever its name says, and
# WIDTH x HEIGHT cm as its format states a size: the PDF's media box in whole points, the SVG's
# width and height attributes. (A PNG's size in pixels is checked by check_png.)
check_format() {
    local file=$1 format=$2 head
    [ -s "$file" ] || fail "$file was not written"
    head=$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')
    case $format in
        png) [ "$head" = 89504e470d0a1a0a ] || fail "$file is not a PNG: it starts with $head" ;;
        pdf) [ "${head:0:10}" = 255044462d ] || fail "$file is not a PDF: it starts with $head" ;;
        svg)
            if ! { [ "${head:0:10}" = 3c3f786d6c ] || [ "${head:0:8}" = 3c737667 ]; } ||
                ! grep -q '<svg' "$file"; then
                fail "$file is not an SVG: it starts with $head"
            fi
            ;;
    esac
}
check_size_cm() {
    local file=$1 format=$2 width=$3 height=$4 box
    case $format in
        pdf)
            box=$(grep -a -o -m 1 'MediaBox *\[ *0 0 [0-9.]* [0-9.]*' "$file" | awk '{ print $(NF - 1), $NF }')
            awk -v box="$box" -v w="$width" -v h="$height" 'BEGIN {
                split(box, b, " ")
                exit !(b[1] - w / 2.54 * 72 < 1 && w / 2.54 * 72 - b[1] < 1 && b[2] - h / 2.54 * 72 < 1 && h / 2.54 * 72 - b[2] < 1)
            }' || fail "$file: a media box of $box points, not $width x $height cm"
            ;;
        svg)
            grep -q "^ width=\"${width}cm\" height=\"${height}cm\"$" "$file" ||
                fail "$file: not ${width}cm x ${height}cm: $(grep -m 1 ' width=' "$file")"
            ;;
    esac
}

# The pixels of COLOUR "#rrggbb" in each of PARTS strips of equal width (AXIS x) or height
# (AXIS y, the first strip at the top) of a PNG, from every second pixel of every second row.
strip_counts() {
    local png=$1 colour=$2 parts=$3 axis=$4
    gnuplot -e "set table \"$png.strips\"; plot \"$png\" binary filetype=png every 2:2 with rgbimage; unset table" \
        2>/dev/null || fail "gnuplot cannot decode $png"
    awk -v r=$((16#${colour:1:2})) -v g=$((16#${colour:3:2})) -v b=$((16#${colour:5:2})) \
        -v parts="$parts" -v axis="$axis" '
        NF == 7 && $1 ~ /^[0-9]/ {
            if ($1 + 1 > width) width = $1 + 1
            if ($2 + 1 > height) height = $2 + 1
            if ($3 == r && $4 == g && $5 == b) { n++; x[n] = $1; y[n] = $2 }
        }
        END {
            for (i = 1; i <= n; i++) {
                # gnuplot counts rows from the bottom.
                s = axis == "x" ? int(x[i] * parts / width) : int((height - 1 - y[i]) * parts / height)
                count[s]++
            }
            for (s = 0; s < parts; s++) printf "%d%s", count[s], s + 1 < parts ? " " : "\n"
        }' "$png.strips"
    rm "$png.strips"
}

# The first row from the top of a PNG that is dark over a fifth of its width or more: the top
# of the highest panel's frame.
first_frame_row() {
    gnuplot -e "set table \"$1.rows\"; plot \"$1\" binary filetype=png with rgbimage; unset table" \
        2>/dev/null || fail "gnuplot cannot decode $1"
    awk 'NF == 7 && $1 ~ /^[0-9]/ {
            if ($1 + 1 > width) width = $1 + 1
            if ($2 + 1 > height) height = $2 + 1
            if ($3 < 100 && $4 < 100 && $5 < 100) dark[$2]++
        }
        END {
            for (y = height - 1; y >= 0; y--) if (dark[y] * 5 >= width) { print height - 1 - y; exit }
            print height
        }' "$1.rows"
    rm "$1.rows"
}
