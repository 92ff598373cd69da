#!/usr/bin/env bash
# completion_test.sh RAVOK_CLI
# Runs the bash completion that ravok-cli writes on a few command lines, as
# bash does on Tab: subcommands, options, --format values and device paths.
# The zsh and fish scripts are checked for syntax where those shells are
# installed.
set -uo pipefail
cli=$1
export LC_ALL=C
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cli" completion bash >"$work/ravok-cli.bash" || { echo "FAIL: completion bash" >&2; exit 1; }
mkdir -p "$work/dev/sub" "$work/sysfs"
touch "$work/dev/ttyUSB0" "$work/dev/ttyUSB1" "$work/dev/null"

# complete LINE: the candidates bash offers for LINE (the last word is the
# one completed; a line ending in a space completes an empty word), sorted,
# one a line.
complete_line() {
    bash --norc --noprofile -c '
        source "$1"
        read -ra COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$2
        _ravok_cli
        printf "%s\n" "${COMPREPLY[@]}"' _ "$work/ravok-cli.bash" "$1" | sort
}

# expect LINE WORD...: each WORD is among the candidates.
expect() {
    local line=$1 word got
    shift
    got=$(complete_line "$line")
    for word in "$@"; do
        grep -qxF -- "$word" <<<"$got" || fail "'$line<Tab>' does not offer $word; it offers: $(tr '\n' ' ' <<<"$got")"
    done
}
# exactly LINE WORD...: the candidates are these words and no others.
exactly() {
    local line=$1 got want
    shift
    got=$(complete_line "$line")
    want=$(printf '%s\n' "$@" | sort)
    [[ $got == "$want" ]] || fail "'$line<Tab>' offers $(tr '\n' ' ' <<<"$got")instead of $*"
}

expect "ravok-cli " rates rows code find ports send-test line-check --help --version --quiet
exactly "ravok-cli fi" find
exactly "ravok-cli se" send-test
# The hidden subcommand stays hidden.
complete_line "ravok-cli " | grep -qx completion && fail "completion is offered as a subcommand"
expect "ravok-cli find --" --clock --settings --limit --max-error --format --quiet --help
complete_line "ravok-cli find --" | grep -qx -- --device && fail "find offers send-test's --device"
exactly "ravok-cli find 921600 --format " text csv json
exactly "ravok-cli find 921600 --format j" json
exactly "ravok-cli send-test --format " text json
exactly "ravok-cli find 1M --clock " 48M 14.7456M both
# Global options before the subcommand, and after it.
expect "ravok-cli --quiet send-test --r" --rate --row
exactly "ravok-cli send-test --device $work/dev/tty" "$work/dev/ttyUSB0" "$work/dev/ttyUSB1"
exactly "ravok-cli line-check --device $work/dev/ttyUSB0 --to-device $work/dev/ttyUSB" \
    "$work/dev/ttyUSB0" "$work/dev/ttyUSB1"
# --device-dir takes directories only.
exactly "ravok-cli --device-dir $work/" "$work/dev" "$work/sysfs"
exactly "ravok-cli ports --device-dir $work/dev/" "$work/dev/sub"
# A number is nobody's guess: nothing is offered rather than files.
exactly "ravok-cli send-test --port "

for shell in zsh fish; do
    "$cli" completion "$shell" >"$work/ravok-cli.$shell" || fail "completion $shell"
    if command -v "$shell" >/dev/null; then
        "$shell" -n "$work/ravok-cli.$shell" || fail "the $shell completion does not parse"
    fi
done
"$cli" completion tcsh >/dev/null 2>&1
[[ $? == 2 ]] || fail "completion tcsh is not bad input"

((failures == 0)) || exit 1
echo "bash completion: every case offered what it should"
