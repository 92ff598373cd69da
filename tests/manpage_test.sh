#!/usr/bin/env bash
# manpage_test.sh MAN_DIR RAVOK_CLI
# The manual pages built into MAN_DIR render without a warning, name the
# lock files, the settings file and the serial tools beside, and the page of
# ravok-cli has a section for every subcommand its --help lists (completion
# too), naming every option that subcommand's help names, and the exit
# statuses.
set -uo pipefail
man_dir=$1 cli=$2
export LC_ALL=C
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
command -v groff >/dev/null || { echo "groff is missing: install groff-base (scripts/test does)" >&2; exit 1; }

for page in "$man_dir/ravok.1" "$man_dir/ravok-cli.1"; do
    [[ -s $page ]] || { fail "$page is missing or empty"; continue; }
    warnings=$(groff -man -rCHECKSTYLE=3 -Tutf8 -ww -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "$page renders with warnings:"$'\n'"$warnings"
    grep -q '^\.SH EXIT STATUS' "$page" || fail "$page has no EXIT STATUS section"
    grep -q '^\.SH EXAMPLES' "$page" || fail "$page has no EXAMPLES section"
done

# What the help cannot say: the files a user meets (the lock files on both
# pages, the window's settings on its own), and the serial tools beside.
for page in "$man_dir/ravok.1" "$man_dir/ravok-cli.1"; do
    files=$(awk '/^\.SH FILES/ { on = 1; next } /^\.SH / { on = 0 } on' "$page")
    grep -qF 'LCK..' <<<"$files" || fail "FILES of $page names no lock file"
    see=$(awk '/^\.SH SEE ALSO/ { on = 1; next } /^\.SH / { on = 0 } on' "$page")
    for other in 'picocom (1)' 'minicom (1)' 'setserial (8)' 'stty (1)'; do
        grep -qxF ".BR $other" <<<"${see//,/}" || fail "SEE ALSO of $page does not name $other"
    done
done
grep -qF 'Ravok.conf' "$man_dir/ravok.1" || fail "ravok.1 does not name the settings file"

page=$man_dir/ravok-cli.1
# An option as the page writes it: every dash a minus sign.
roff_option() { printf '%s' "${1//-/\\-}"; }
# The lines of one section of the page, from its heading to the next one.
section() {
    awk -v heading="$1" '$0 == heading { on = 1; next } /^\.S[HS] / { on = 0 } on' "$page"
}
# The options a help text lists: the terms of its lines starting with a dash.
options_of() {
    grep -E '^ +-' | sed -E 's/^ +//; s/  .*//' | grep -oE '(^|,)--?[[:alnum:]][[:alnum:]-]*' |
        sed -E 's/^,//' | sort -u
}

top=$("$cli" --help) || fail "$cli --help failed"
mapfile -t subcommands < <(awk '/^Subcommands:$/ { on = 1; next } /^$/ { on = 0 } on { print $1 }' <<<"$top")
((${#subcommands[@]} > 0)) || fail "found no subcommands in $cli --help"
printf '%s\n' "${subcommands[@]}" | grep -qx completion || fail "$cli --help does not list completion"
for option in $(options_of <<<"$top"); do
    section '.SH OPTIONS' | grep -qF "\\fB$(roff_option "$option")\\fR" ||
        fail "OPTIONS does not name $option"
done
for sub in "${subcommands[@]}"; do
    text=$(section ".SS $(roff_option "$sub")")
    if [[ -z $text ]]; then
        fail "no section for subcommand $sub"
        continue
    fi
    help=$("$cli" "$sub" --help) || fail "$cli $sub --help failed"
    for option in $(options_of <<<"$help"); do
        grep -qF "\\fB$(roff_option "$option")\\fR" <<<"$text" ||
            fail "the section of $sub does not name $option"
    done
done
# Every exit status the help gives ("Exit status: 0 ...; 1 ...; 2 ...").
statuses=$(grep -m1 '^Exit status: ' <<<"$top" | grep -oE '(: |; )[0-9]+ ' | grep -oE '[0-9]+')
[[ -n $statuses ]] || fail "$cli --help gives no exit statuses"
for status in $statuses; do
    section '.SH EXIT STATUS' | grep -qx "\\.B $status" || fail "EXIT STATUS does not list $status"
done

if ((failures)); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "manual pages: ${#subcommands[@]} subcommands of ravok-cli documented, no warnings"
