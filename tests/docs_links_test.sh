#!/usr/bin/env bash
# The README hands every rule in full to the pages under docs/, so a link that points nowhere
# loses the reader the rule: every relative link of README.md and docs/*.md must name a file that
# exists and, after a #, a heading of that page (its anchor as the page's renderer makes it:
# lower case, punctuation dropped, blanks as hyphens).
#   docs_links_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

fail() {
    echo "FAILED: $1" >&2
    exit 1
}

# The anchors of a Markdown page, one a line: its headings outside fenced code.
anchors_of() {
    awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ /, ""); print }' "$1" |
        tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9_ -]//g' -e 's/ /-/g'
}

# The link targets of a Markdown page outside fenced code, one a line.
links_of() {
    awk '/^```/ { fenced = !fenced; next } !fenced { print }' "$1" |
        grep -o '\]([^)[:space:]]*)' | sed -e 's/^](//' -e 's/)$//' || true
}

pages=("$source_dir/README.md" "$source_dir"/docs/*.md)
checked=0
broken=()
for page in "${pages[@]}"; do
    while IFS= read -r target; do
        case $target in
            '' | http://* | https://* | mailto:*) continue ;;
        esac
        path=${target%%#*}
        anchor=
        [[ $target == *#* ]] && anchor=${target#*#}
        if [ -n "$path" ]; then
            file=$(dirname "$page")/$path
        else
            file=$page
        fi
        checked=$((checked + 1))
        name=${page#"$source_dir"/}
        if [ ! -e "$file" ]; then
            broken+=("$name: $target (no such file)")
        elif [ -n "$anchor" ] && [[ $file == *.md ]] && ! anchors_of "$file" | grep -qxF -- "$anchor"; then
            broken+=("$name: $target (no such heading)")
        fi
    done < <(links_of "$page")
done
[ "$checked" -gt 0 ] || fail "no link found in README.md and docs/*.md"
[ ${#broken[@]} -eq 0 ] || fail "links that point nowhere: $(printf '\n  %s' "${broken[@]}")"
echo "docs_links: $checked links point to pages and headings that exist"
