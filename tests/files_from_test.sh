#!/usr/bin/env bash
# --files-from: names read from lists behave exactly as names on the command line, and a run of
# 20,000 snapshots, far beyond what an argument list holds comfortably, goes through.
#   files_from_test.sh DISLOCORR MAKE_CONFIGURATIONS
set -euo pipefail
dislocorr=$1
make_configurations=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/files_from_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
    echo "FAILED: $1" >&2
    exit 1
}

same_run() {
    local what=$1 first=$2 second=$3
    for file in stdout stderr status pp00 pm00 mm00 pp_simmet00 pm_simmet00 mm_simmet00; do
        if [ -e "$first/$file" ] || [ -e "$second/$file" ]; then
            cmp -s "$first/$file" "$second/$file" ||
                fail "$what: $file differs: $(diff "$first/$file" "$second/$file" | head -4)"
        fi
    done
}

# Runs dislocorr in a fresh directory DIR with the remaining arguments; standard input from
# the file named by $input (default: none).
run_in() {
    local directory=$1
    shift
    mkdir "$directory"
    local status=0
    (cd "$directory" && "$dislocorr" "$@" <"${input:-/dev/null}" >stdout 2>stderr) || status=$?
    echo "$status" >"$directory/status"
}

# Five files of 10, 20, ... 50 dislocations, so that the count lines show the order of reading.
mkdir small
for n in 1 2 3 4 5; do
    "$make_configurations" --out small --prefix "f$n-" --files 1 --dislocations $((10 * n)) --seed $n
    mv "small/f$n-0001.txt" "small/conf000$n.txt"
done
s=../small

# The same five files and one missing name, once on the command line and once split over the
# command line, a list file (with an empty line and CRLF line ends) and standard input.
run_in direct 1 1 6 6 $s/conf0001.txt $s/conf0002.txt $s/conf0003.txt missing.txt \
    $s/conf0004.txt $s/conf0005.txt
printf '%s\r\n' "$s/conf0002.txt" "" "$s/conf0003.txt" >list.txt
printf '%s\n' missing.txt "$s/conf0004.txt" "$s/conf0005.txt" >stdin.txt
input=$work/stdin.txt run_in listed --files-from ../list.txt --files-from=- 1 1 6 6 $s/conf0001.txt
same_run "names from lists" direct listed
[ "$(cat direct/status)" = 0 ] || fail "the five-file run ended with status $(cat direct/status)"
grep -q 'Processing file (6 of 6)' direct/stdout || fail "no (6 of 6) in the five-file run"

# Only listed names: the first of them goes through the count pass.
printf '%s\n' "$s/conf0003.txt" "$s/conf0001.txt" >only.txt
run_in only_listed --files-from ../only.txt 1 1 6 6
run_in only_direct 1 1 6 6 $s/conf0003.txt $s/conf0001.txt
same_run "only listed names" only_direct only_listed

# A list that cannot be read ends the run before anything is read or written.
run_in unreadable --files-from ../no-such-list 1 1 6 6 $s/conf0001.txt
[ "$(cat unreadable/status)" = 1 ] || fail "an unreadable list gave status $(cat unreadable/status)"
[ ! -s unreadable/stdout ] || fail "an unreadable list still printed: $(head -2 unreadable/stdout)"
[ "$(ls unreadable)" = "$(printf 'status\nstderr\nstdout')" ] || fail "an unreadable list left files"

# 20,000 small snapshots through one list.
mkdir many
"$make_configurations" --out many --files 20000 --dislocations 4 --lx 1 --ly 1 --seed 5
seq -f '../many/conf%04g.txt' 1 20000 >many.txt
run_in many_run --files-from ../many.txt 1 1 4 4
[ "$(cat many_run/status)" = 0 ] || fail "the 20,000-file run ended with status $(cat many_run/status): $(head -3 many_run/stderr)"
[ ! -s many_run/stderr ] || fail "the 20,000-file run wrote to standard error: $(head -3 many_run/stderr)"
grep -q '^Nr\. of dislocations:	4$' many_run/stdout || fail "no count line for the first listed file"
grep -q '^Processing file (1 of 20000)\.\.\.' many_run/stdout || fail "no (1 of 20000)"
grep -q '^Processing file (20000 of 20000)\.\.\.' many_run/stdout || fail "no (20000 of 20000)"
[ "$(grep -c ' done$' many_run/stdout)" = 20000 ] || fail "not every file was done"
grep -qx 'File-ok száma:		20000' many_run/stdout || fail "the summary does not count 20000 files"
echo "files-from: passed"
