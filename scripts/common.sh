# Shared by scripts/test and scripts/run: installing what is missing, and the build.
# shellcheck shell=bash

RAVOK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RAVOK_BUILD=${RAVOK_BUILD:-$RAVOK_ROOT/build}
# The same program built with AddressSanitizer and UndefinedBehaviorSanitizer.
RAVOK_BUILD_SANITIZE=${RAVOK_BUILD_SANITIZE:-$RAVOK_ROOT/build-sanitize}
# The Windows programs, cross-built with mingw-w64; CTest runs them under Wine.
RAVOK_BUILD_WINDOWS=${RAVOK_BUILD_WINDOWS:-$RAVOK_ROOT/build-windows}

ravok_log() { printf '[ravok] %s\n' "$*" >&2; }

# ravok_missing_packages [list]: the packages of a list file (scripts/packages
# by default) that are not installed.
ravok_missing_packages() {
    local list=${1:-$RAVOK_ROOT/scripts/packages}
    local pkg status
    while read -r pkg; do
        [[ -z $pkg || $pkg == \#* ]] && continue
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        [[ $status == "install ok installed" ]] || printf '%s\n' "$pkg"
    done <"$list"
}

# ravok_install_packages [list]
ravok_install_packages() {
    local missing
    mapfile -t missing < <(ravok_missing_packages "$@")
    ((${#missing[@]} == 0)) && return 0
    ravok_log "installing: ${missing[*]}"
    local sudo=()
    if ((EUID != 0)); then
        if ! command -v sudo >/dev/null; then
            ravok_log "not root and no sudo: please install ${missing[*]}"
            return 1
        fi
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq || ravok_log "apt-get update failed; trying the install anyway"
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# ravok_build [cmake options...]: configures and builds into $RAVOK_BUILD.
ravok_build() {
    ravok_build_in "$RAVOK_BUILD" "$@"
}

# ravok_build_in <directory> [cmake options...]
ravok_build_in() {
    local dir=$1
    shift
    cmake -S "$RAVOK_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}

# ravok_windows_qt: prints the prefix of Qt for Windows, building it first
# where it is missing (about half an hour, once per machine and Qt version).
# RAVOK_WINDOWS_QT names another Qt's install prefix instead (to relink the
# window against a Qt of one's own).
ravok_windows_qt() {
    if [[ -n ${RAVOK_WINDOWS_QT:-} ]]; then
        if [[ ! -d $RAVOK_WINDOWS_QT/lib/cmake/Qt6 ]]; then
            ravok_log "RAVOK_WINDOWS_QT=$RAVOK_WINDOWS_QT is not a Qt 6 install prefix (no lib/cmake/Qt6)"
            return 1
        fi
        echo "$RAVOK_WINDOWS_QT"
        return
    fi
    "$RAVOK_ROOT/scripts/windows-qt"
}

# ravok_build_windows: the Windows build in $RAVOK_BUILD_WINDOWS (both
# programs, the installer and the zip), with the Wine prefix its tests run
# in. ravok-cli.exe's output is compared with the Linux ravok-cli's, so that
# one is built first (only it) in $RAVOK_BUILD.
ravok_build_windows() {
    local qt
    qt=$(ravok_windows_qt)
    cmake -S "$RAVOK_ROOT" -B "$RAVOK_BUILD" -G Ninja >/dev/null
    cmake --build "$RAVOK_BUILD" --target ravok-cli
    ravok_build_in "$RAVOK_BUILD_WINDOWS" \
        -DCMAKE_TOOLCHAIN_FILE="$RAVOK_ROOT/cmake/toolchain-mingw64.cmake" \
        -DRAVOK_WINDOWS_QT="$qt" \
        -DRAVOK_NATIVE_CLI="$RAVOK_BUILD/src/cli/ravok-cli"
    "$RAVOK_ROOT/scripts/wine-run" --prefix "$RAVOK_BUILD_WINDOWS/wineprefix" --init
}
