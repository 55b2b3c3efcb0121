#!/bin/sh
# Checks the manual pages against the programs they describe:
# - every page renders without a single formatter warning;
# - for each program with a -h text, the options that the page gives an
#   entry of their own are exactly those of the -h text, the page mentions
#   no option the program lacks, and, where the -h text lists exit
#   statuses (dirscribe's does not), the page's are the same;
# - the updater's page lists every result code that can end a run.
# Usage: check_pages.sh MANDIR RESULT_CODES_HEADER NAME=PROGRAM...
# Exit status 77 (skipped) when no formatter is installed.
set -u

man_dir=$1
result_codes=$2
shift 2

pages="updater.1 dirscribe.1 launchguard.1 qar.1 qbdiff.1 mkupdate.1 padset.3"

if command -v man >/dev/null 2>&1; then
    have_man=yes
elif command -v groff >/dev/null 2>&1; then
    have_man=no
else
    echo "SKIP: neither man nor groff is installed"
    exit 77
fi
command -v groff >/dev/null 2>&1 || { echo "SKIP: groff is not installed"; exit 77; }

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# The sorted, distinct words of standard input, one a line.
distinct() { sort -u | sed '/^$/d'; }

# Single-letter options ("-x") named in a text, wherever they stand.
options_in_text() {
    sed 's/[][[:space:](),;.:"'"'"']/\n/g' | grep -xE -- '-[A-Za-z]' | cut -c2 | distinct
}

# Options that the page source gives an entry of their own: the tag line
# of a .TP paragraph that begins with the option.
option_entries() {
    awk 'tag && match($0, /^\.B[IR]? +"?\\-[A-Za-z]/) {
             print substr($0, RSTART + RLENGTH - 1, 1)
         }
         { tag = ($0 ~ /^\.TP/) }' "$1" | distinct
}

# The tags of the .TP paragraphs of the page's EXIT STATUS section.
page_exit_statuses() {
    awk '/^\.SH/ { in_section = ($0 ~ /EXIT STATUS/) }
         in_section && tag && match($0, /^\.B +[0-9]+$/) { print $2 }
         { tag = ($0 ~ /^\.TP/) }' "$1" | distinct
}

# The numbers from "Exit status:" to the end of a -h text.
help_exit_statuses() {
    sed -n '/^Exit status:/,$p' "$1" | grep -oE '[0-9]+' | distinct
}

# The page as plain text, on long lines.
render_plain() {
    groff -man -Tascii -P-cbou -rLL=200n "$1" 2>/dev/null
}

# compare WHAT EXPECTED-FILE ACTUAL-FILE: fails with the difference.
compare() {
    if ! diff -u "$2" "$3" >"$work/diff"; then
        fail "$1 (- expected, + page):"
        sed -n '3,$p' "$work/diff"
    fi
}

# Every page renders, with every warning turned on, without one.
for page in $pages; do
    if [ "$have_man" = yes ]; then
        MANWIDTH=80 man --warnings=w -l "$man_dir/$page" >"$work/out" 2>"$work/err"
    else
        groff -man -Tutf8 -ww "$man_dir/$page" >"$work/out" 2>"$work/err"
    fi
    rc=$?
    if [ $rc -ne 0 ] || [ -s "$work/err" ] || [ ! -s "$work/out" ]; then
        fail "$page does not render cleanly (exit status $rc):"
        cat "$work/err"
    fi
done

# Each program's -h text against its page.
for pair in "$@"; do
    name=${pair%%=*}
    program=${pair#*=}
    page=$man_dir/$name.1
    # Some programs print their help on standard error.
    if ! "$program" -h >"$work/help" 2>&1; then
        fail "$name -h failed"
        continue
    fi
    options_in_text <"$work/help" >"$work/help-options"
    if [ ! -s "$work/help-options" ]; then
        fail "$name -h names no options"
        continue
    fi
    option_entries "$page" >"$work/page-options"
    compare "$name: options with an entry in $name.1" "$work/help-options" "$work/page-options"

    render_plain "$page" | options_in_text >"$work/mentioned"
    comm -13 "$work/help-options" "$work/mentioned" >"$work/unknown"
    if [ -s "$work/unknown" ]; then
        fail "$name.1 mentions options that $name lacks: $(tr '\n' ' ' <"$work/unknown")"
    fi

    help_exit_statuses "$work/help" >"$work/help-statuses"
    if [ -s "$work/help-statuses" ]; then
        page_exit_statuses "$page" >"$work/page-statuses"
        compare "$name: exit statuses in $name.1" "$work/help-statuses" "$work/page-statuses"
    fi
done

# The updater's result codes: every code of the table but 0 and qar's
# product checks (20 to 23), which never end an updater run.
sed -n 's/^ *RESULT_[A-Z_]* = \(-\{0,1\}[0-9]*\),.*/\1/p' "$result_codes" |
    grep -vxE '0|2[0-3]' | distinct >"$work/codes"
if [ ! -s "$work/codes" ]; then
    fail "no result codes read from $result_codes"
fi
sed -n 's/^\.B "failed: \(\\\{0,1\}-\{0,1\}[0-9]*\)"$/\1/p' "$man_dir/updater.1" |
    sed 's/^\\//' | distinct >"$work/page-codes"
compare "result codes in updater.1" "$work/codes" "$work/page-codes"

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all pages render cleanly and match their programs"
