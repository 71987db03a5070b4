#!/usr/bin/env bash
# Fetches and unpacks the Debian source package NAME into a cache folder and prints the path of its
# tree. The machine's apt sources are left untouched: the source entries live in a private list and
# lists folder, made from the same mirrors as the machine's own binary entries.
#   tools/windows/debian-source.sh NAME
set -euo pipefail
name="${1:?source package name}"
cache="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
dest="$cache/src"
mkdir -p "$dest"
# Unpacked trees are named NAME-VERSION; a stamp beside one says that its unpacking finished.
found="$(find "$dest" -maxdepth 1 -name "$name-*.unpacked" | head -n 1)"
if [ -n "$found" ]; then
    cat "$found"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
command -v dpkg-source >/dev/null || { $sudo apt-get update -qq; $sudo apt-get install -y -qq dpkg-dev >&2; }

private="$cache/apt"
mkdir -p "$private/lists/partial" "$private/sources.list.d" "$private/cache/archives/partial"
: > "$private/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && grep -E '^deb ' "$file" | grep -i debian | sed 's/^deb /deb-src /' >> "$private/sources.list" || true
done
: > "$private/sources.list.d/debian-src.sources"
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    grep -qi debian "$file" || continue
    sed 's/^Types:.*/Types: deb-src/' "$file" >> "$private/sources.list.d/debian-src.sources"
    echo >> "$private/sources.list.d/debian-src.sources"
done
options=(-o "Dir::Etc::SourceList=$private/sources.list" -o "Dir::Etc::SourceParts=$private/sources.list.d"
    -o "Dir::State::Lists=$private/lists" -o "Dir::Cache=$private/cache" -o "APT::Sandbox::User=root")
echo "debian-source: updating the private source lists" >&2
apt-get "${options[@]}" update -qq >&2
work="$(mktemp -d "$dest/.fetch-$name.XXXXXX")"
# The listed versions, newest first: the mirror may lack the newest (a security update not yet
# mirrored), and then the next one is fetched.
fetched=""
for version in $(apt-cache "${options[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | sort -r -V); do
    rm -rf "${work:?}"/*
    echo "debian-source: fetching $name $version" >&2
    if (cd "$work" && apt-get "${options[@]}" source -qq "$name=$version" >&2); then
        fetched=yes
        break
    fi
done
[ -n "$fetched" ] || { rm -rf "$work"; echo "debian-source: no version of $name could be fetched" >&2; exit 1; }
tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
[ -n "$tree" ] || { echo "debian-source: no source tree of $name unpacked" >&2; exit 1; }
rm -rf "${dest:?}/$(basename "$tree")"
mv "$tree" "$dest/"
rm -rf "$work"
echo "$dest/$(basename "$tree")" > "$dest/$name-$(basename "$tree").unpacked"
cat "$dest/$name-$(basename "$tree").unpacked"
