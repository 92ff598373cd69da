#!/usr/bin/env bash
# version_test.sh RAVOK RAVOK_CLI VERSION
# --version of both programs, and ravok's --help and --version without a
# display: they answer on stdout with status 0 and open no window. Without a
# display, or with an argument it does not know, ravok says so in one line
# and ends with status 1 (not with Qt's abort).
set -uo pipefail
ravok=$1
cli=$2
version=$3
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# program ARGS...: runs it with no display at all, Qt's platform unset.
headless() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=/nonexistent "$@"
}

for program in "$ravok" "$cli"; do
    name=$(basename "$program")
    out=$(headless "$program" --version 2>"${TMPDIR:-/tmp}/version_err.$$")
    status=$?
    err=$(cat "${TMPDIR:-/tmp}/version_err.$$")
    rm -f "${TMPDIR:-/tmp}/version_err.$$"
    ((status == 0)) || fail "$name --version: status $status ($err)"
    [[ -z $err ]] || fail "$name --version wrote to stderr: $err"
    [[ $out =~ ^$name\ $version(\ \(commit\ [0-9a-f]{7,}\))?$ ]] ||
        fail "$name --version printed '$out'"
done

for flag in --help -h; do
    out=$(headless timeout 60 "$ravok" "$flag" 2>&1)
    status=$?
    ((status == 0)) || fail "ravok $flag without a display: status $status: $out"
    grep -q '^Usage: ravok ' <<<"$out" || fail "ravok $flag printed no usage: $out"
    grep -q -- '--version' <<<"$out" || fail "ravok $flag does not name --version: $out"
done

# refused PATTERN COMMAND...: status 1 and a line matching PATTERN on stderr.
refused() {
    local pattern=$1
    shift
    local out status
    out=$(timeout 60 "$@" 2>&1 >/dev/null)
    status=$?
    ((status == 1)) || fail "$*: status $status, not 1: $out"
    grep -q -- "$pattern" <<<"$out" || fail "$*: said '$out', not '$pattern'"
}
refused '^ravok: no display to open the window on' \
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR=/nonexistent "$ravok"
refused "^ravok: unknown option '--bogus' (see ravok --help)" \
    env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/nonexistent "$ravok" --bogus
refused "^ravok: unexpected argument 'extra'" \
    env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/nonexistent "$ravok" extra
# Qt's own options are not unknown: the window opens (and is stopped here).
out=$(env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/nonexistent XDG_CONFIG_HOME=/nonexistent \
    timeout -s TERM 5 "$ravok" -platform offscreen -reverse 2>&1)
status=$?
((status == 124 || status == 128 + 15)) || fail "ravok with Qt's options: status $status: $out"

((failures == 0)) || exit 1
echo "versions: $("$cli" --version); $("$ravok" --version)"
