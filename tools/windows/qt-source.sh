#!/usr/bin/env bash
# Fetches and unpacks Debian's qtbase source into a cache folder and prints its path. The machine's
# apt sources are left untouched: the source entries live in a private list and lists folder.
set -euo pipefail
cache="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
version="5.15.8"
dest="$cache/src"
mkdir -p "$dest"
found="$(find "$dest" -maxdepth 1 -type d -name "qtbase-opensource-src-$version*" | head -n 1)"
if [ -n "$found" ] && [ -f "$found/configure" ]; then
    echo "$found"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
command -v dpkg-source >/dev/null || { $sudo apt-get update -qq; $sudo apt-get install -y -qq dpkg-dev >&2; }

private="$cache/apt"
mkdir -p "$private/lists/partial"
# The same mirrors as the machine's own binary entries, as source entries.
: > "$private/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && grep -E '^deb ' "$file" | grep -i debian | sed 's/^deb /deb-src /' >> "$private/sources.list" || true
done
: > "$private/sources.sources"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    grep -qi debian "$file" || continue
    sed 's/^Types:.*/Types: deb-src/' "$file" >> "$private/sources.sources"
    echo >> "$private/sources.sources"
done
mkdir -p "$private/sources.list.d"
cp "$private/sources.sources" "$private/sources.list.d/debian-src.sources"
options=(-o "Dir::Etc::SourceList=$private/sources.list" -o "Dir::Etc::SourceParts=$private/sources.list.d"
    -o "Dir::State::Lists=$private/lists" -o "Dir::Cache=$private/cache" -o "APT::Sandbox::User=root")
mkdir -p "$private/cache/archives/partial"
echo "qt-source: updating the private source lists" >&2
apt-get "${options[@]}" update -qq >&2
echo "qt-source: fetching qtbase-opensource-src $version" >&2
(cd "$dest" && apt-get "${options[@]}" source -qq qtbase-opensource-src >&2)
found="$(find "$dest" -maxdepth 1 -type d -name "qtbase-opensource-src-$version*" | head -n 1)"
[ -n "$found" ] || { echo "qt-source: no source tree unpacked in $dest" >&2; exit 1; }
echo "$found"
