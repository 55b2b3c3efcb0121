#!/bin/sh
# Checks the manual pages against the programs they describe:
# - every page renders without a single formatter warning;
# - for each program, the arguments that its help text names (the -h text;
#   the updater's usage text) are exactly those of its page's SYNOPSIS;
# - for each program with a -h text, the options that the page gives an
#   entry of their own are exactly those of the -h text, the page mentions
#   no option the program lacks, and, where the -h text lists exit
#   statuses (dirscribe's does not), the page's are the same;
# - the updater's page lists every result code that can end a run;
# - as cmake --install lays the pages out, every function that padset.h
#   declares has a page of its own name, which leads to padset(3), and
#   every page that consists of a ".so" line leads to a page that is there.
# Usage: check_pages.sh MANDIR RESULT_CODES_HEADER PADSET_HEADER
#            CMAKE BUILD_DIR INSTALL_MANDIR NAME=PROGRAM...
# (CMAKE, BUILD_DIR: the cmake program and the build to install from;
# INSTALL_MANDIR: the manual folder below the prefix, such as share/man.)
# Exit status 77 (skipped) when no formatter is installed.
set -u

man_dir=$1
result_codes=$2
padset_header=$3
cmake=$4
build_dir=$5
install_mandir=$6
shift 6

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

# The arguments of the page's SYNOPSIS: its italic words (the formatter
# marks each italic character as "_", backspace, character), in lower case.
page_arguments() {
    groff -man -Tascii -P-cb -rLL=200n "$1" 2>/dev/null |
        sed -n '/^SYNOPSIS/,/^[A-Z]/p' |
        awk 'BEGIN { mark = sprintf("_%c", 8) }
             {
                 word = ""
                 for (i = 1; i <= length($0); i++) {
                     if (substr($0, i, 2) == mark) {
                         word = word substr($0, i + 2, 1)
                         i += 2
                     } else if (word != "") {
                         print word
                         word = ""
                     }
                 }
                 if (word != "") print word
             }' | tr 'A-Z' 'a-z' | distinct
}

# The arguments that a help text names, in lower case: the words of its
# usage lines (the line that begins with "Usage:" and the indented ones
# that follow it) that are neither the program's name nor an option, and
# every word written as <word>, but for "options", which stands for the
# option letters.
help_arguments() {
    {
        awk '/^Usage:/ { usage = 1; print substr($0, 7); next }
             usage && /^[ \t]/ { print; next }
             { usage = 0 }' "$1" | tr '][.,' '    ' | tr -s ' \t' '\n\n'
        grep -oE '<[A-Za-z][A-Za-z0-9_-]*>' "$1"
    } | tr -d '<>' | grep -vxE -e "$2" -e '-.*' -e 'options' | tr 'A-Z' 'a-z' | distinct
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

# Each program's -h text against its page. The updater has no options: its
# help is the usage text that it prints, with exit status 1, when it is
# given no arguments.
for pair in "$@"; do
    name=${pair%%=*}
    program=${pair#*=}
    page=$man_dir/$name.1
    if [ "$name" = updater ]; then
        help_option=""
        help_status=1
    else
        help_option=-h
        help_status=0
    fi
    # Some programs print their help on standard error.
    "$program" $help_option >"$work/help" 2>&1
    rc=$?
    if [ $rc -ne $help_status ]; then
        fail "$name $help_option: exit status $rc, not $help_status"
        continue
    fi

    help_arguments "$work/help" "$name" >"$work/help-arguments"
    page_arguments "$page" >"$work/page-arguments"
    if [ ! -s "$work/page-arguments" ]; then
        fail "$name.1: no arguments read from its SYNOPSIS"
    fi
    compare "$name: arguments of the SYNOPSIS in $name.1 and of the help text" \
        "$work/help-arguments" "$work/page-arguments"

    [ -n "$help_option" ] || continue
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

# The updater's result codes: every code of the table but 0, qar's
# product checks (20 to 23) and the parallel decoder's hand-back to one
# decoder (58), which never end an updater run.
sed -n 's/^ *RESULT_[A-Z_]* = \(-\{0,1\}[0-9]*\),.*/\1/p' "$result_codes" |
    grep -vxE '0|2[0-3]|58' | distinct >"$work/codes"
if [ ! -s "$work/codes" ]; then
    fail "no result codes read from $result_codes"
fi
sed -n 's/^\.B "failed: \(\\\{0,1\}-\{0,1\}[0-9]*\)"$/\1/p' "$man_dir/updater.1" |
    sed 's/^\\//' | distinct >"$work/page-codes"
compare "result codes in updater.1" "$work/codes" "$work/page-codes"

# padset's functions: the names that padset.h declares with a parameter
# list, on lines that begin with the return type.
sed -n 's/^[A-Za-z][^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$padset_header" | distinct >"$work/functions"
if [ ! -s "$work/functions" ]; then
    fail "no functions read from $padset_header"
fi
# Each is named in the NAME section of padset.3, which whatis and apropos
# read.
sed -n '/^\.SH NAME/,/^\.SH/p' "$man_dir/padset.3" | sed 's/\\-.*//' | tr ', ' '\n\n' |
    distinct >"$work/named"
comm -23 "$work/functions" "$work/named" >"$work/unnamed"
if [ -s "$work/unnamed" ]; then
    fail "NAME of padset.3 lacks: $(tr '\n' ' ' <"$work/unnamed")"
fi

# The installed pages: a page for each function, each ".so" page leading to
# a page that is installed, and each function's name giving what
# "padset" gives.
"$cmake" --install "$build_dir" --component dev --prefix "$work/prefix" >"$work/install" 2>&1 ||
    { fail "cmake --install of the component dev failed:"; cat "$work/install"; }
installed=$work/prefix/$install_mandir
while read -r function; do
    [ -f "$installed/man3/$function.3.gz" ] || fail "no page $install_mandir/man3/$function.3.gz"
done <"$work/functions"
for file in "$installed"/man*/*.gz; do
    [ -f "$file" ] || continue
    relative=${file#"$installed"/}
    gzip -dc "$file" >"$work/page" || { fail "$relative: not a gzip file"; continue; }
    target=$(sed -n 's/^\.so  *//p' "$work/page")
    [ -n "$target" ] || continue
    if [ "$(wc -l <"$work/page")" -ne 1 ]; then
        fail "$relative: more than its .so line"
    fi
    if [ ! -f "$installed/$target" ] && [ ! -f "$installed/$target.gz" ]; then
        fail "$relative: .so $target, which is not installed"
    fi
    # A page leading to padset(3) under a name that padset.h does not
    # declare is left over.
    if [ "$target" = man3/padset.3 ]; then
        function=$(basename "$file" .3.gz)
        grep -qxF "$function" "$work/functions" ||
            fail "$relative: a page for no function of padset.h"
    fi
done
if [ "$have_man" = yes ]; then
    MANWIDTH=80 man --warnings=w -M "$installed" 3 padset >"$work/padset" 2>&1 </dev/null
    if ! head -n 1 "$work/padset" | grep -q '^PADSET(3) '; then
        fail "man 3 padset does not show padset(3):"
        head -n 5 "$work/padset"
    fi
    while read -r function; do
        MANWIDTH=80 man --warnings=w -M "$installed" 3 "$function" >"$work/out" 2>&1 </dev/null
        if ! cmp -s "$work/padset" "$work/out"; then
            fail "man 3 $function does not show padset(3):"
            head -n 5 "$work/out"
        fi
    done <"$work/functions"
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all pages render cleanly and match their programs"
