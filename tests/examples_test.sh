#!/usr/bin/env bash
# The bundled example snapshots are what the README's command makes: regenerating them with the
# seeded generator gives the same bytes, so the README's pictures and console output stay true.
#   examples_test.sh MAKE_CONFIGURATIONS EXAMPLES_DIR
set -euo pipefail
make_configurations=$1
examples=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/examples_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$make_configurations" --pattern dipoles-walls --files 4 --dislocations 400 --seed 1 --out "$work"
for file in "$examples"/conf*.txt "$work"/conf*.txt; do
    name=$(basename "$file")
    cmp -s "$examples/$name" "$work/$name" || {
        echo "FAILED: $name differs from the one make-configurations writes now" >&2
        exit 1
    }
done
echo "examples: passed"
