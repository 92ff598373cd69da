#!/usr/bin/env bash
# version_test.sh RAVOK RAVOK_CLI VERSION
# --version of both programs, and ravok's --help and --version without a
# display: they answer on stdout with status 0 and open no window.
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

((failures == 0)) || exit 1
echo "versions: $("$cli" --version); $("$ravok" --version)"
