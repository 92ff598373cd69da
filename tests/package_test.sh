#!/usr/bin/env bash
# package_test.sh BUILD_DIR
# Makes the Debian package of a built tree with CPack, unpacks it into a
# temporary root with dpkg -x and checks what a user gets: both programs, the
# desktop entry and the icon it names, the manual pages, the shell
# completions, the copyright and changelog, stripped programs,
# dependencies that cover every library the programs link, an installed
# ravok-cli that runs, a free licence, and the same bytes when the package
# is made again.
set -uo pipefail
build=$1
export LC_ALL=C
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
for tool in cpack dpkg-deb dpkg-shlibdeps groff desktop-file-validate; do
    command -v "$tool" >/dev/null ||
        { echo "$tool is missing: install what scripts/packages lists (scripts/test does)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Under the umask scripts/package makes packages with.
if ! (umask 022 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack did not make the package" >&2
    exit 1
fi
debs=("$work"/out/*.deb)
if [[ ! -f ${debs[0]} ]] || ((${#debs[@]} != 1)); then
    echo "FAIL: expected one .deb, found: ${debs[*]}" >&2
    exit 1
fi
deb=${debs[0]}
dpkg-deb -x "$deb" "$work/root" || { echo "FAIL: dpkg-deb -x $deb" >&2; exit 1; }
usr=$work/root/usr

# The programs.
for program in ravok ravok-cli; do
    [[ -f $usr/bin/$program && -x $usr/bin/$program ]] || fail "bin/$program is missing or not executable"
done
help=$("$usr/bin/ravok-cli" --help 2>&1) || fail "the installed ravok-cli --help failed: $help"
grep -q '^Subcommands:' <<<"$help" || fail "the installed ravok-cli --help lists no subcommands: $help"
code=$("$usr/bin/ravok-cli" code 3 4 0 1 2>&1) || fail "the installed ravok-cli code 3 4 0 1 failed: $code"
grep -q '^0x71000304=' <<<"$code" || fail "the installed ravok-cli gives another code word: $code"

# The desktop entry, and the program and icon it names.
entry=$usr/share/applications/ravok.desktop
if [[ -f $entry ]]; then
    validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
    [[ -z $validation ]] || fail "desktop-file-validate warns: $validation"
    exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [[ -n $exec_name && -x $usr/bin/$exec_name ]] || fail "Exec=$exec_name is not a program of the package"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -n $icon && -f $usr/share/icons/hicolor/scalable/apps/$icon.svg ]] ||
        fail "Icon=$icon is not in hicolor/scalable/apps"
    for key in 'Name=Ravok' 'Categories=Development;Electronics;' 'Type=Application'; do
        grep -qxF "$key" "$entry" || fail "the desktop entry has no line $key"
    done
    grep -q '^Comment=.' "$entry" || fail "the desktop entry has no Comment"
else
    fail "share/applications/ravok.desktop is missing"
fi

# The icon: an SVG, and PNGs whose pixel size is the one their folder names.
grep -q '<svg' "$usr/share/icons/hicolor/scalable/apps/ravok.svg" 2>/dev/null ||
    fail "hicolor/scalable/apps/ravok.svg is missing or not an SVG"
pngs=0
for png in "$usr"/share/icons/hicolor/*x*/apps/ravok.png; do
    [[ -f $png ]] || continue
    pngs=$((pngs + 1))
    folder=$(basename "$(dirname "$(dirname "$png")")")
    # The PNG signature, then the width and height of the IHDR chunk.
    read -r signature width height < <(od -An -tx1 -N24 -v "$png" | tr -d ' \n' |
        sed -E 's/^(.{16}).{16}(.{8})(.{8})$/\1 \2 \3/')
    if [[ $signature != 89504e470d0a1a0a ]]; then
        fail "$folder/apps/ravok.png is not a PNG"
    elif [[ "$((16#$width))x$((16#$height))" != "$folder" ]]; then
        fail "$folder/apps/ravok.png is $((16#$width))x$((16#$height))"
    fi
done
((pngs > 0)) || fail "no PNG icons in hicolor"

# The manual pages: gzipped, as Debian ships them, and rendering cleanly.
for page in ravok ravok-cli; do
    file=$usr/share/man/man1/$page.1.gz
    if [[ ! -f $file ]]; then
        fail "share/man/man1/$page.1.gz is missing"
        continue
    fi
    warnings=$(gzip -dc "$file" | groff -man -Tutf8 -ww -z 2>&1) || fail "$page.1.gz does not unpack"
    [[ -z $warnings ]] || fail "$page.1.gz renders with warnings: $warnings"
    gzip -dc "$file" | grep -q "^\\.SH NAME" || fail "$page.1.gz has no NAME section"
done

# Every library the programs link belongs to a package the package depends on.
depends=$(dpkg-deb -f "$deb" Depends)
mapfile -t depended < <(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
# The package that installed a library: Debian lists files under the path it
# ships them at, which merged /usr and library symlinks can hide.
owner_of() {
    local path=$1 real candidate
    real=$(dirname "$path")/$(basename "$(readlink -f "$path")")
    for candidate in "$path" "$real" "/usr$path" "/usr$real" "${path#/usr}" "${real#/usr}"; do
        dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 | grep . && return 0
    done
    return 1
}
for program in ravok ravok-cli; do
    while read -r library; do
        # "libx.so => /path (...)", or the loader's own "/path/ld-linux... (...)".
        path=$(ldd "$usr/bin/$program" | awk -v lib="$library" \
            '$1 == lib && $2 == "=>" { print $3; exit } $1 ~ ("/" lib "$") { print $1; exit }')
        if [[ -z $path ]]; then
            fail "$program links $library, which ldd does not find"
            continue
        fi
        if ! owner=$(owner_of "$path"); then
            fail "$program links $library ($path), which no package owns"
        elif ! printf '%s\n' "${depended[@]}" | grep -qxF "$owner"; then
            fail "$program links $library from $owner, which Depends does not name: $depends"
        fi
    done < <(objdump -p "$usr/bin/$program" | awk '$1 == "NEEDED" { print $2 }')
done
grep -qE -- '-dev( |,|$)' <<<"$depends" && fail "Depends names a build-only package: $depends"

# The shell completions, where each shell looks for them, written by the
# installed program.
for file in bash-completion/completions/ravok-cli zsh/vendor-completions/_ravok-cli \
    fish/vendor_completions.d/ravok-cli.fish; do
    grep -q 'ravok-cli' "$usr/share/$file" 2>/dev/null || fail "share/$file is missing or empty"
done
grep -q '^complete -F _ravok_cli ravok-cli$' "$usr/share/bash-completion/completions/ravok-cli" ||
    fail "the bash completion does not complete ravok-cli"

# The documents Debian wants of every package.
doc=$usr/share/doc/ravok
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$doc/copyright" 2>/dev/null || fail "share/doc/ravok/copyright is missing or not machine-readable"
# Free: the GPL, version 3 or later, for every file, by Debian's own copy of it.
grep -qx 'License: GPL-3+' "$doc/copyright" && grep -qF '/usr/share/common-licenses/GPL-3' "$doc/copyright" ||
    fail "share/doc/ravok/copyright does not give every file under GPL-3+"
grep -qi 'all rights reserved' "$doc/copyright" && fail "share/doc/ravok/copyright reserves all rights"
version=$(dpkg-deb -f "$deb" Version)
gzip -dc "$doc/changelog.Debian.gz" 2>/dev/null | head -n 1 | grep -qF "ravok ($version)" ||
    fail "share/doc/ravok/changelog.Debian.gz is missing or not of version $version"

# Stripped, as Debian ships its programs: no symbols and no compiler notes.
for program in ravok ravok-cli; do
    readelf -SW "$usr/bin/$program" | grep -qE ' \.(symtab|comment) ' && fail "$program is not stripped"
done

# Built with Debian's hardening flags: bound at start, read-only after
# relocation, and the checked forms of the buffer functions. (grep reads
# all of its input: with -q it would stop early and, under pipefail, fail
# the pipeline through the writer's broken pipe.)
# The sanitizer build leaves them out: its own checks stand in their way.
hardened=1
grep -q '^RAVOK_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null && hardened=0
((hardened)) || echo "a sanitizer build: the hardening flags are not checked"
for program in ravok ravok-cli; do
    ((hardened)) || break
    readelf -dW "$usr/bin/$program" | grep -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' >/dev/null ||
        fail "$program is not linked with -z now"
    readelf -lW "$usr/bin/$program" | grep 'GNU_RELRO' >/dev/null ||
        fail "$program has no RELRO segment"
    objdump -T "$usr/bin/$program" | grep -E '__[a-z0-9_]+_chk$' >/dev/null ||
        fail "$program uses no fortified functions (-D_FORTIFY_SOURCE)"
done

# Debian's own package checker, where it is installed (it is large, so the
# test packages do not pull it in): no error and no warning.
if command -v lintian >/dev/null; then
    if ! lintian_out=$(lintian --pedantic --fail-on error,warning "$deb" 2>&1); then
        fail "lintian --pedantic: $lintian_out"
    fi
    grep -E '^[EW]: ' <<<"$lintian_out" && fail "lintian --pedantic warns"
    echo "lintian --pedantic: ${lintian_out:-nothing to say}"
else
    echo "lintian is not installed: the package was not checked by it"
fi

# Reproducible: every time in the package is the last commit's (cpack takes
# SOURCE_DATE_EPOCH from the project's CPack configuration), so the package
# made again from the same build, after every file it takes from the build
# tree was touched, is the same bytes; made under another umask, it installs
# the same files with the same modes.
# again NAME UMASK: makes the package once more into $work/NAME.
again() {
    (umask "$2" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/$1") >"$work/$1.log" 2>&1 ||
        { cat "$work/$1.log" >&2; fail "cpack did not make the package again (umask $2)"; return 1; }
}
if grep -qs 'SOURCE_DATE_EPOCH' "$build/CPackProjectConfig.cmake"; then
    started=$(date +%s%N) before=$failures
    find "$build/man" "$build/doc" "$build/completion" -type f -exec touch {} +
    touch "$build/src/ui/ravok" "$build/src/cli/ravok-cli"
    if again again 022 && ! cmp "$deb" "$work"/again/*.deb >&2; then
        fail "the package made again differs"
        command -v diffoscope >/dev/null && diffoscope --text - "$deb" "$work"/again/*.deb | head -n 60 >&2
    fi
    took=$((($(date +%s%N) - started) / 1000000))
    if again umask077 077 &&
        ! cmp <(dpkg-deb --fsys-tarfile "$deb") <(dpkg-deb --fsys-tarfile "$work"/umask077/*.deb) >&2; then
        fail "the files the package installs depend on the umask"
        diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$work"/umask077/*.deb) | head -n 20 >&2
    fi
    ((failures == before)) &&
        echo "reproducible: made again in $took ms, the same bytes: sha256 $(sha256sum <"$deb" | cut -d ' ' -f 1)"
elif [[ ${CI:-} == true ]]; then
    fail "the build knows no commit time (SOURCE_DATE_EPOCH): the package cannot be reproduced"
else
    echo "the build knows no commit time (not a git work tree): reproducibility not checked"
fi

if ((failures)); then
    echo "$failures failure(s); dpkg-deb -c $(basename "$deb"):" >&2
    dpkg-deb -c "$deb" >&2
    exit 1
fi
echo "package $(basename "$deb"): $(dpkg-deb -c "$deb" | grep -vc '/$') files, Depends: $depends"
