#!/usr/bin/env bash
# The C++ example of the README, cut out of README.md itself so that the two cannot drift apart:
# it must compile against the matrix-file library of this build and run without error in the
# directory of the README's example run.
#   readme_example_test.sh SOURCE_DIR DISLOCORR CXX_COMPILER CXX_FLAGS MATRIXIO_LIB COMMON_LIB
# CXX_FLAGS are the flags the libraries were built with (a sanitizer build needs its runtime in
# the example too).
set -euo pipefail
source_dir=$1
dislocorr=$2
cxx=$3
cxx_flags=$4
matrixio_lib=$5
common_lib=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/readme_example_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $1" >&2
    exit 1
}

# The first ```cpp block of the README.
awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' \
    "$source_dir/README.md" >"$work/example.cpp"
[ -s "$work/example.cpp" ] || fail "README.md has no \`\`\`cpp block"

# shellcheck disable=SC2086 # the flags are a list of words
"$cxx" -std=c++20 $cxx_flags -I"$source_dir" "$work/example.cpp" "$matrixio_lib" "$common_lib" \
    -o "$work/example" 2>"$work/compile.log" ||
    fail "the README's example does not compile: $(head -20 "$work/compile.log")"

# The README's example run, whose result files the example reads.
mkdir "$work/out"
(cd "$work/out" && "$dislocorr" 1 1 32 32 "$source_dir"/examples/conf*.txt >/dev/null) ||
    fail "the README's example run failed"
(cd "$work/out" && "$work/example" >"$work/example.out" 2>"$work/example.err") ||
    fail "the README's example ended with status $?: $(head -5 "$work/example.err")"
[ -s "$work/example.out" ] || fail "the README's example printed nothing"
echo "readme_example: passed"
