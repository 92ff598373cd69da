#!/usr/bin/env bash
# cli-manpage.sh CLI VERSION DATE EXTRA OUT
# Writes the manual page of ravok-cli from the program's own help, so that the
# page lists exactly the subcommands and options the program has: the
# top-level --help gives the name, the global options, the exit status and the
# list of subcommands, and each `CLI SUBCOMMAND --help` gives that
# subcommand's section. EXTRA is roff appended as it stands, for what the help
# does not say (examples, files, see also).
set -euo pipefail
if (($# != 5)); then
    echo "usage: $0 CLI VERSION DATE EXTRA OUT" >&2
    exit 2
fi
cli=$1 version=$2 date=$3 extra=$4 out=$5
export LC_ALL=C

# A help text as a roff text line: backslashes escaped, a dash that starts an
# option name made a minus sign (so it can be searched and copied), and a line
# starting with a control character kept as text.
roff_text() {
    local s=$1
    s=${s//\\/\\e}
    s=$(sed -E -e "s/(^|[][ (,/'\"])--([[:alnum:]])/\\1\\\\-\\\\-\\2/g" \
               -e "s/(^|[][ (,/'\"])-([[:alnum:]])/\\1\\\\-\\2/g" \
               -e ':a' -e 's/(\\-[[:alnum:]_]+)-([[:alnum:]])/\1\\-\2/' -e 'ta' <<<"$s")
    [[ $s == [.\']* ]] && s="\\&$s"
    printf '%s\n' "$s"
}

# The term of an entry of an Options or Positionals list, as CLI11 prints it:
# "-h,--help", "--format FORMAT=text", "TARGET RATE REQUIRED".
roff_term() {
    local -a words
    read -ra words <<<"$1"
    local first=${words[0]} term="" default="" name i=1
    if [[ $first == -* ]]; then
        local -a names
        IFS=, read -ra names <<<"$first"
        for name in "${names[@]}"; do
            [[ -n $term ]] && term+=", "
            term+="\\fB${name//-/\\-}\\fR"
        done
    else
        term="\\fI$first\\fR"
    fi
    # The value's type, with the default after '='.
    if ((i < ${#words[@]})) && [[ ${words[i]} =~ ^([A-Z][A-Z0-9_]*)(=(.*))?$ ]] &&
        [[ ${words[i]} != REQUIRED ]]; then
        [[ $first == -* ]] && term+=" \\fI${BASH_REMATCH[1]}\\fR"
        default=${BASH_REMATCH[3]}
        i=$((i + 1))
    fi
    for ((; i < ${#words[@]}; i++)); do
        if [[ ${words[i]} == REQUIRED ]]; then
            term+=" (required)"
        else
            term+=" $(roff_text "${words[i]}")"
        fi
    done
    [[ -n $default ]] && term+=" (default: $(roff_text "$default"))"
    printf '%s\n' "$term"
}

# A usage line: the program and subcommand in bold, placeholders in italics.
placeholder_re='^(\[*)([A-Z][A-Z0-9_]*)(\]*(\.\.\.)?)$'
roff_usage() {
    local -a words
    read -ra words <<<"$1"
    local word line="" pre post
    for word in "${words[@]}"; do
        [[ -n $line ]] && line+=" "
        if [[ $word =~ $placeholder_re ]]; then
            pre=${BASH_REMATCH[1]} post=${BASH_REMATCH[3]}
            line+="$pre\\fI${BASH_REMATCH[2]}\\fR$post"
        else
            line+="\\fB${word//-/\\-}\\fR"
        fi
    done
    printf '%s\n' "$line"
}

# parse_help MODE < help: writes the roff of one help text after its usage
# line. MODE "top" keeps the subcommand list in `subcommands` and the exit
# status line in `exit_line` instead of writing them; MODE "sub" leaves out
# the exit status line that the top-level help already gave.
# Sets `description` (the text before "Usage:") and `usage`.
entry_re='^( +)([^ ]+( [^ ]+)*) {2,}([^ ].*)$'
bare_entry_re='^( +)(-[^ ]*( [^ ]+)*) *$'
parse_help() {
    local mode=$1 line section="" in_text=0 entry_term="" entry_desc="" have_entry=0
    description="" usage=""
    flush() {
        if ((have_entry)); then
            if [[ $mode == top && $section == Subcommands ]]; then
                subcommands+=("$entry_term")
            else
                printf '.TP\n%s\n' "$(roff_term "$entry_term")"
                [[ -n $entry_desc ]] && roff_text "$entry_desc"
            fi
            have_entry=0
        fi
    }
    while IFS= read -r line; do
        line=${line%"${line##*[! ]}"}
        if [[ -z $usage ]]; then
            if [[ $line == "Usage: "* ]]; then
                usage=${line#Usage: }
            elif [[ -n $line ]]; then
                description+="${description:+ }$line"
            fi
            continue
        fi
        if [[ -z $line ]]; then
            flush
            in_text=0
        elif [[ $line =~ ^\ *\[Option\ Group:\ (.*)\]$ ]]; then
            flush
            printf '.PP\n\\fI%s\\fR:\n' "$(roff_text "${BASH_REMATCH[1]}")"
            in_text=1
        elif [[ $line =~ ^(\ *)([A-Z][A-Za-z ]*):$ ]]; then
            flush
            section=${BASH_REMATCH[2]}
            in_text=0
        elif ((have_entry)) && [[ $line =~ ^\ {20,}([^ ].*)$ ]]; then
            entry_desc+="${entry_desc:+$'\n'}${BASH_REMATCH[1]}"
        elif [[ -n $section && $line =~ $entry_re ]]; then
            flush
            entry_term=${BASH_REMATCH[2]} entry_desc=${BASH_REMATCH[4]} have_entry=1
            in_text=0
        elif [[ -n $section && $line =~ $bare_entry_re ]]; then
            flush
            entry_term=${BASH_REMATCH[2]} entry_desc="" have_entry=1
            in_text=0
        else
            flush
            line=${line#"${line%%[! ]*}"}
            if [[ $line == "Exit status: "* && $mode == top ]]; then
                exit_line=$line
                continue
            fi
            [[ $mode == sub && $line == "$exit_line" ]] && continue
            # CLI11 brackets its notes on option groups: "[Exactly 1 of ...]".
            if [[ $line =~ ^\[(.*)\]$ ]]; then
                line="${BASH_REMATCH[1]}."
                ((in_text)) && printf '.br\n'
            fi
            ((in_text)) || printf '.PP\n'
            roff_text "$line"
            in_text=1
        fi
    done
    flush
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

subcommands=()
exit_line=""
"$cli" --help >"$work/top.help"
parse_help top <"$work/top.help" >"$work/top.roff"
top_description=$description top_usage=$usage
if ((${#subcommands[@]} == 0)); then
    echo "$0: '$cli --help' lists no subcommands" >&2
    exit 1
fi

declare -a sub_usage sub_description
for i in "${!subcommands[@]}"; do
    "$cli" "${subcommands[i]}" --help >"$work/$i.help"
    parse_help sub <"$work/$i.help" >"$work/$i.roff"
    sub_usage[i]=$usage sub_description[i]=$description
done

name_line=${top_description%.}
name_line="$(tr '[:upper:]' '[:lower:]' <<<"${name_line:0:1}")${name_line:1}"
tmp="$out.tmp"
{
    printf '.\\" Made from the help of ravok-cli at build time by cli-manpage.sh; do not edit.\n'
    printf '.TH RAVOK\\-CLI 1 "%s" "ravok %s" "User Commands"\n' "$date" "$version"
    # Option names, device names and numbers are not to be broken up.
    printf '.nh\n'
    printf '.SH NAME\nravok\\-cli \\- %s\n' "$(roff_text "$name_line")"
    printf '.SH SYNOPSIS\n'
    printf '.nf\n'
    roff_usage "$top_usage"
    for i in "${!subcommands[@]}"; do
        roff_usage "${sub_usage[i]}"
    done
    printf '.fi\n'
    printf '.SH DESCRIPTION\n'
    roff_text "$top_description"
    printf '.PP\nEach subcommand is described below; \\fBravok\\-cli\\fR \\fISUBCOMMAND\\fR \\fB\\-\\-help\\fR prints the same text.\n'
    printf '.SH OPTIONS\n'
    cat "$work/top.roff"
    printf '.SH SUBCOMMANDS\n'
    for i in "${!subcommands[@]}"; do
        printf '.SS %s\n' "${subcommands[i]//-/\\-}"
        roff_text "${sub_description[i]}"
        printf '.PP\n'
        roff_usage "${sub_usage[i]}"
        cat "$work/$i.roff"
    done
    if [[ -n $exit_line ]]; then
        printf '.SH EXIT STATUS\n'
        # "Exit status: 0 done; 1 ...; 2 ...": one item per status.
        statuses=${exit_line#Exit status: }
        if [[ $statuses =~ ^[0-9]+\  ]]; then
            sed -E 's/; ([0-9]+) /\n\1 /g' <<<"$statuses" | while IFS= read -r item; do
                printf '.TP\n.B %s\n' "${item%% *}"
                roff_text "${item#* }"
            done
        else
            roff_text "$statuses"
        fi
    fi
    cat "$extra"
} >"$tmp"
mv "$tmp" "$out"
