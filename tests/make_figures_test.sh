#!/usr/bin/env bash
# scripts/make-figures draws the README's pictures from the bundled examples: every picture it
# writes is a PNG that the README shows and that is checked in under docs/figures/, and every
# picture the README shows is one it writes, so that they are always the one command's work.
#   make_figures_test.sh SOURCE_DIR DISLOCORR
# Exits 77 (skipped) where gnuplot is not installed.
set -euo pipefail
source_dir=$1
dislocorr=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if ! command -v gnuplot >/dev/null 2>&1; then
    echo "SKIPPED: gnuplot is not installed (Debian package gnuplot-nox); make-figures needs it"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/make_figures_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $1" >&2
    exit 1
}
# shellcheck source=tests/picture_checks.sh
source "$here/picture_checks.sh"

mkdir "$work/figures"
"$source_dir/scripts/make-figures" --dislocorr "$dislocorr" --out "$work/figures" >"$work/log" ||
    fail "make-figures ended with status $?: $(cat "$work/log")"
written=$(cd "$work/figures" && ls)
[ -n "$written" ] || fail "make-figures wrote no picture"
# Every picture the README shows (![text](target); its links to the pages under docs/ are no
# pictures) lives in docs/figures/.
targets=$(grep -o '!\[[^]]*\]([^)]*)' "$source_dir/README.md" | sed 's/^!\[[^]]*\](\(.*\))$/\1/' || true)
elsewhere=$(grep -v '^docs/figures/' <<<"$targets" || true)
[ -z "$elsewhere" ] || fail "the README shows pictures outside docs/figures/: $elsewhere"
shown=$(sed 's|^docs/figures/||' <<<"$targets" | sort -u)
for picture in $written; do
    check_format "$work/figures/$picture" png
    grep -qx "$picture" <<<"$shown" || fail "the README does not show $picture"
    [ -f "$source_dir/docs/figures/$picture" ] || fail "docs/figures/$picture is not checked in"
done
for picture in $shown; do
    grep -qx "$picture" <<<"$written" || fail "the README shows docs/figures/$picture, which make-figures does not write"
done
expect_failure "no dislocorr" '^make-figures: nowhere/dislocorr: no such program' "$work/none" \
    "$source_dir/scripts/make-figures" --dislocorr nowhere/dislocorr --out "$work/figures"
echo "make-figures: passed"
