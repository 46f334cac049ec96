#!/usr/bin/env bash
# Installs the build into a temporary prefix, runs the installed tool, checks the manual page
# and builds a small outside program against the installed CMake package.
#   install_test.sh CMAKE BUILD_DIR VERSION CXX_COMPILER [CXX_FLAGS]
# CXX_FLAGS are the flags the libraries were built with (a sanitizer build needs its runtime
# in the outside program too).
set -euo pipefail
cmake=$1
build_dir=$2
version=$3
cxx=$4
cxx_flags=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "FAILED: $1" >&2
    exit 1
}

unset DESTDIR
"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install failed: $(cat "$work/install.log")"
for file in bin/dislocorr include/dislocorr/matrixio/matrixio.hpp \
    include/dislocorr/common/types.hpp share/man/man1/dislocorr.1 share/dislocorr/plot-maps \
    share/dislocorr/plot-profiles share/dislocorr/plot-common.sh; do
    [ -f "$prefix/$file" ] || fail "$file was not installed"
done

"$prefix/share/dislocorr/plot-maps" --help >/dev/null || fail "the installed plot-maps does not run"

# The installed binary: its version and a tiny run in a directory of its own.
[ "$("$prefix/bin/dislocorr" --version)" = "dislocorr $version" ] ||
    fail "--version of the installed binary: $("$prefix/bin/dislocorr" --version)"
mkdir "$work/run"
printf '0.25 0.25 1\n0.75 0.25 -1\n0.25 0.75 1\n' >"$work/run/conf.txt"
(cd "$work/run" && "$prefix/bin/dislocorr" 1 1 2 2 conf.txt >stdout) ||
    fail "the installed binary ended the tiny run with status $?"
grep -qx 'File-ok száma:		1' "$work/run/stdout" || fail "unexpected summary: $(cat "$work/run/stdout")"
for map in pp00 pm00 mm00 pp_simmet00 pm_simmet00 mm_simmet00; do
    [ "$(grep -c . "$work/run/$map")" = 9 ] || fail "$map does not hold 3 x 3 cell lines"
done

# The manual page carries the version and renders without warnings where groff is at hand.
page=$prefix/share/man/man1/dislocorr.1
grep -q "\"dislocorr $version\"" "$page" || fail "the manual page does not carry version $version"
if command -v groff >/dev/null 2>&1; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
fi

# An outside program: find_package(dislocorr), link dislocorr::matrixio, write a 2 x 2 matrix in
# the layout of the result files, which the writer leaves as it was and the reader gives back,
# write it again from const data through the reporting writer, and catch the reader's error for a
# file that does not exist and the writer's for a directory that does not exist.
mkdir "$work/client"
cat >"$work/client/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(matrix_client LANGUAGES CXX)
find_package(dislocorr $version REQUIRED CONFIG)
add_executable(matrix_client matrix_client.cpp)
target_compile_features(matrix_client PRIVATE cxx_std_20)
target_link_libraries(matrix_client PRIVATE dislocorr::matrixio)
EOF
cat >"$work/client/matrix_client.cpp" <<'EOF'
#include <stdexcept>
#include <string>

#include "matrixio/matrixio.hpp"

int main() {
    const dislocorr::output_mode mode = dislocorr::output_mode::indexed_blocks_with_closing_zeros;
    dislocorr::double_matrix matrix = {{1.5, 2}, {3, 4}};
    dislocorr::print_double_matrix_to_file(matrix, "matrix.txt", mode);
    const auto back = dislocorr::read_double_matrix_or_throw("matrix.txt", mode);
    if (matrix != dislocorr::double_matrix{{1.5, 2}, {3, 4}} || back != matrix) return 1;
    const dislocorr::double_matrix& unchanged = matrix;
    dislocorr::write_double_matrix_or_throw(unchanged, "again.txt", mode);
    if (dislocorr::read_double_matrix_or_throw("again.txt", mode) != matrix) return 4;
    try {
        dislocorr::write_double_matrix_or_throw(unchanged, "missing/matrix.txt", mode);
        return 5;
    } catch (const dislocorr::matrix_file_error& error) {
        const std::string expected = "unable to open missing/matrix.txt: No such file or directory";
        if (error.what() != expected) return 6;
    }
    try {
        dislocorr::read_double_matrix_or_throw("missing.txt", mode);
    } catch (const std::runtime_error& error) {
        const std::string expected = "unable to open missing.txt: No such file or directory";
        return error.what() == expected ? 0 : 2;
    }
    return 3;
}
EOF
"$cmake" -S "$work/client" -B "$work/client/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_BUILD_TYPE=Release \
    >"$work/client.log" 2>&1 ||
    fail "configuring the outside program failed: $(tail -20 "$work/client.log")"
"$cmake" --build "$work/client/build" >>"$work/client.log" 2>&1 ||
    fail "building the outside program failed: $(tail -20 "$work/client.log")"
(cd "$work/client/build" && ./matrix_client) || fail "the outside program ended with status $?"
expected=$(printf '0\t0\t1.5\n1\t0\t3\n2\t0\t0\n\n0\t1\t2\n1\t1\t4\n2\t1\t0\n\n0\t2\t0\n1\t2\t0\n2\t2\t0\n.')
[ "$(cat "$work/client/build/matrix.txt"; echo .)" = "$expected" ] ||
    fail "the outside program wrote: $(cat "$work/client/build/matrix.txt")"
echo "install: passed"
