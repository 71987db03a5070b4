#!/usr/bin/env bash
# Runs the README's two commands as a newcomer would: in a fresh Debian 12 root (debootstrap
# minbase) holding nothing but a clone of this repository's HEAD. The test command must pass; the
# run command must build, start the shop and keep the client running until it is stopped.
# Usage: tools/fresh-root.sh [test|run|both]   (default both). Needs root; the root is removed after.
set -euo pipefail
what="${1:-both}"
repo="$(cd "$(dirname "$0")/.." && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: run as root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { apt-get update -qq; apt-get install -y -qq debootstrap; }

work="$(mktemp -d /var/tmp/quillmere-fresh.XXXXXX)"
target="$work/root"
mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

# The machine's own Debian mirror (its first entry that is not the security archive).
mirror="$( (sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null
    sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' /etc/apt/sources.list 2>/dev/null) |
    tr ' ' '\n' | grep -i 'debian' | grep -v security | head -n 1 || true)"
mirror="${mirror:-http://deb.debian.org/debian}"
echo "fresh-root: debootstrap bookworm (minbase) from $mirror"
start=$SECONDS
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
echo "fresh-root: root made in $((SECONDS - start)) s"
cp /etc/resolv.conf "$target/etc/resolv.conf"
# The same package sources as this machine (updates and security included), as a new machine has.
for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && grep -qi debian "$file" && cp "$file" "$target/etc/apt/sources.list.d/" && : >"$target/etc/apt/sources.list"
done
for fs in proc sys dev dev/pts; do
    mount --bind "/$fs" "$target/$fs"
    mounted+=("$target/$fs")
done
mkdir -p "$target/dev/shm"
mount -t tmpfs tmpfs "$target/dev/shm"
mounted+=("$target/dev/shm")

# Nothing but the clone: git itself is not in minbase, so the tree is copied from a clone of HEAD.
git clone -q "$repo" "$work/clone"
rm -rf "$work/clone/.git"
mkdir -p "$target/src"
cp -a "$work/clone" "$target/src/quillmere"

in_root() { chroot "$target" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb bash -c "$1"; }

status=0
if [ "$what" = test ] || [ "$what" = both ]; then
    echo "fresh-root: bash tools/test.sh"
    start=$SECONDS
    if in_root "cd /src/quillmere && CI=true bash tools/test.sh"; then
        echo "fresh-root: test command passed in $((SECONDS - start)) s"
    else
        echo "fresh-root: test command FAILED after $((SECONDS - start)) s"
        status=1
    fi
fi
if [ "$what" = run ] || [ "$what" = both ]; then
    echo "fresh-root: bash tools/run.sh (stopped after the client has run for 20 s)"
    start=$SECONDS
    set +e
    in_root "cd /src/quillmere && timeout -s TERM 900 bash -c 'bash tools/run.sh > /tmp/run.log 2>&1 & run=\$!
        for _ in \$(seq 1 880); do grep -q \"route activation page\" /tmp/run.log && break; kill -0 \$run 2>/dev/null || break; sleep 1; done
        sleep 20; kill -0 \$run 2>/dev/null; alive=\$?; pkill -TERM -x quillmere; wait \$run; cat /tmp/run.log | tail -15
        grep -q \"^shop: listening on\" /tmp/run.log && grep -q \"route activation page\" /tmp/run.log && [ \$alive -eq 0 ]'"
    rc=$?
    set -e
    if [ $rc -eq 0 ]; then
        echo "fresh-root: run command built, started the shop and showed the Activation page in $((SECONDS - start)) s"
    else
        echo "fresh-root: run command FAILED (exit $rc) after $((SECONDS - start)) s"
        status=1
    fi
fi
exit $status
