#!/usr/bin/env bash
# Builds the Windows setup program build-win/Quillmere-<version>-setup.exe with NSIS from the files
# beside build-win/app/quillmere.exe (tools/windows/build.sh runs this after the build):
#   - refuses when the runtime files there differ from the list in tools/windows/installer.nsi, so
#     the uninstaller always removes exactly what the setup installs;
#   - copies them stripped into build-win/installer/stage (the build folder keeps its own copies) and
#     signs there the program and the DLLs of our own build, Qt's and OpenSSL's (tools/windows/sign.sh);
#   - runs makensis with the version CMake wrote into build-win/quillmere-version.txt, which must be the
#     version resource's of quillmere.exe; the script signs the setup program and its uninstaller;
#   - verifies every signature.
#
#   tools/windows/installer.sh [--app FOLDER] [--version VERSION] [--script FILE] [--stage FOLDER] [--out FILE]
#   QUILLMERE_WIN_BUILD   the Windows build folder (default <repository>/build-win)
# The options build other setups from the same parts (tools/windows/upgrade-check.sh makes two versions):
# the folder holding quillmere.exe and its files (default build-win/app), the version (default from
# build-win/quillmere-version.txt), the NSIS script, the stage folder and the setup program to write.
set -euo pipefail

tag=installer
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
app="$build/app"
script="$here/installer.nsi"
stage="$build/installer/stage"
version="" out=""
while [ "$#" -gt 0 ]; do
    case "$1" in
        --app) app="$2" ;;
        --version) version="$2" ;;
        --script) script="$2" ;;
        --stage) stage="$2" ;;
        --out) out="$2" ;;
        *) die "unknown option $1" ;;
    esac
    shift 2
done
icon="$root/resources/icons/quillmere.ico"
# The setup program must stay small enough to download quickly.
limit=$((15 * 1024 * 1024))

[ -f "$app/quillmere.exe" ] || die "$app/quillmere.exe is missing; run tools/windows/build.sh"
if [ -z "$version" ]; then
    [ -f "$build/quillmere-version.txt" ] || die "$build/quillmere-version.txt is missing; run tools/windows/build.sh"
    version="$(tr -d '[:space:]' <"$build/quillmere-version.txt")"
fi

# makensis builds the setup program; binutils-mingw-w64 (with the toolchain) strips the files.
ensure_packages nsis
strip=x86_64-w64-mingw32-strip
command -v "$strip" >/dev/null || die "$strip is missing; run tools/windows/build.sh"

[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || die "unexpected version '$version'"
# The version resource wants four numbers.
quad="$version"
while [ "$(tr -cd . <<<"$quad" | wc -c)" -lt 3 ]; do quad="$quad.0"; done
# The setup says the version the program carries.
stamped="$(exe_version "$app/quillmere.exe")"
[ "$stamped" = "$quad" ] || die "$app/quillmere.exe carries version $stamped, not $quad"

# The files the script lists, as paths relative to the install folder ("platforms/qwindows.dll").
# shellcheck disable=SC2016  # ${op} is NSIS's, not the shell's
listed="$(sed -n 's|^ *!insertmacro \${op} "\([^"]*\)" "\([^"]*\)"$|\1/\2|p' "$script" | sed 's|^/||; s|^\\||; s|\\|/|g' |
    LC_ALL=C sort)"
# What the build put beside the program: the program and every DLL there or in a plugin folder.
present="$(cd "$app" && find . -path ./CMakeFiles -prune -o -type f \( -name '*.dll' -o -name '*.exe' \) -print |
    sed 's|^\./||' | LC_ALL=C sort)"
[ -n "$listed" ] || die "found no file list in $script"
if [ "$listed" != "$present" ]; then
    diff <(printf '%s\n' "$listed") <(printf '%s\n' "$present") | sed 's/^/    /' >&2 || true
    die "the files in $script (<) differ from those in $app (>)"
fi

rm -rf "$stage"
while IFS= read -r file; do
    mkdir -p "$stage/$(dirname "$file")"
    # Symbols and debug sections only; the DLLs keep their export tables.
    "$strip" --strip-unneeded -o "$stage/$file" "$app/$file"
done <<<"$present"
# Ours to sign: the program, Qt with its plugins, OpenSSL. The MinGW runtime DLLs ship as Debian's
# cross compiler packages built them.
signed="$(grep -vxE 'libgcc_s_seh-1\.dll|libstdc\+\+-6\.dll|libwinpthread-1\.dll' <<<"$present")"
log "signing $(wc -l <<<"$signed") files in $stage"
mapfile -t signed_paths < <(sed "s|^|$stage/|" <<<"$signed")
bash "$here/sign.sh" "${signed_paths[@]}"

[ -n "$out" ] || out="$build/Quillmere-$version-setup.exe"
rm -f "$out"
log "building $out"
makensis -V2 -INPUTCHARSET UTF8 \
    -DVERSION="$version" -DVERSION_QUAD="$quad" -DSTAGE="$stage" -DICON="$icon" -DOUTFILE="$out" \
    -DSIGN="$here/sign.sh" "$script"
[ -f "$out" ] || die "makensis wrote no $out"
bash "$here/sign.sh" --verify "${signed_paths[@]}" "$out"
size="$(stat -c %s "$out")"
log "built $out: $size bytes ($(numfmt --to=iec-i --suffix=B "$size"))"
[ "$size" -lt "$limit" ] || die "the setup program is larger than $limit bytes"
