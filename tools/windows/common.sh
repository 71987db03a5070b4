# Shared by the scripts in tools/windows (sourced, never run): logging, package set-up, a sandbox shop
# of the Linux build on a free loopback port, and waiting for the client's window under wine.
# The sourcing script sets `tag` (its name in log lines) first.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

log() { printf '%s windows-%s: %s\n' "$(date '+%F %T')" "$tag" "$*"; }
die() { log "error: $*" >&2; exit 1; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# low_priority: `niceness` from QUILLMERE_TOOLCHAIN_NICE (default 10), and `low`, the prefix that runs a
# command at that CPU niceness and, where ionice works, at idle I/O priority.
low_priority()
{
    niceness="${QUILLMERE_TOOLCHAIN_NICE:-10}"
    case "$niceness" in
        ''|*[!0-9-]*) die "QUILLMERE_TOOLCHAIN_NICE must be a number, not '$niceness'" ;;
    esac
    low=(nice -n "$niceness")
    if command -v ionice >/dev/null && ionice -c 3 true 2>/dev/null; then
        low=(ionice -c 3 "${low[@]}")
    fi
}

# windows_path PATH: the Windows name of a path on this machine, as wine's programs see it (Z: is wine's
# drive for the Unix root).
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# ensure_packages NAME...: installs those of the Debian packages that are missing.
ensure_packages()
{
    local package status missing=()
    for package in "$@"; do
        status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
        [ "$status" = "install ok installed" ] || missing+=("$package")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        log "installing ${missing[*]}"
        "${as_root[@]}" apt-get update -qq
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

# ensure_osslsigncode: osslsigncode for the Authenticode signatures, 2.9 or newer (the version the
# signing is checked with; Debian 12's main has 2.5). On Debian 12 it comes from bookworm-backports: a
# source list for it is added once, from the machine's own Debian mirror; backports install only when
# asked for by name, so nothing else on the machine changes. Later Debian releases have it in main.
ensure_osslsigncode()
{
    local codename version mirror list=/etc/apt/sources.list.d/quillmere-backports.sources
    version="$(dpkg-query -W -f='${Status} ${Version}' osslsigncode 2>/dev/null || true)"
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    if [ "$codename" != bookworm ]; then
        ensure_packages osslsigncode
        return 0
    fi
    [[ "$version" == "install ok installed "*bpo12* ]] && return 0
    if ! grep -rqsE '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        mirror="$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
            grep -v security | grep -i debian | head -n1 || true)"
        mirror="${mirror:-http://deb.debian.org/debian}"
        log "adding bookworm-backports from $mirror ($list)"
        printf '%s\n' "Types: deb" "URIs: $mirror" "Suites: bookworm-backports" "Components: main" \
            "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | "${as_root[@]}" tee "$list" >/dev/null
    fi
    log "installing osslsigncode from bookworm-backports"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
        -t bookworm-backports osslsigncode
}

# exe_version FILE: the file version in a Windows program's version resource, as four numbers
# ("0.2.0.0"): the fixed part that follows the resource's "VS_VERSION_INFO" key.
exe_version()
{
    python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
fixed = data.find(struct.pack("<I", 0xFEEF04BD), key) if key >= 0 else -1
if fixed < 0:
    sys.exit("%s has no version resource" % sys.argv[1])
high, low = struct.unpack_from("<II", data, fixed + 8)
print("%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF))' "$1"
}

# build_shop: builds the Linux sandbox shop (QUILLMERE_SHOP_BUILD, default build-shop); sets shop_program.
build_shop()
{
    local shop_build="${QUILLMERE_SHOP_BUILD:-$root/build-shop}"
    cmake -S "$root" -B "$shop_build" -G Ninja -DQUILLMERE_BUILD_TESTS=OFF >/dev/null
    cmake --build "$shop_build" --target quillmere-shop
    shop_program="$shop_build/shop/quillmere-shop"
}

# start_shop FOLDER [ARGUMENT...]: starts the shop on a free loopback port with its database in FOLDER;
# sets `shop` (its process) and `address` (host:port, or https://host:port when the arguments are
# "--tls-cert FILE --tls-key FILE"). stop_shop ends it; callers run it from their exit trap.
shop=""
start_shop()
{
    local folder="$1"
    shift
    "$shop_program" serve --host 127.0.0.1 --port 0 --db "$folder/shop.db" "$@" >"$folder/shop.log" 2>&1 &
    shop=$!
    address=""
    for _ in $(seq 1 100); do
        address="$(sed -n 's|^listening on http://||p; s|^listening on \(https://\)|\1|p' "$folder/shop.log")"
        [ -n "$address" ] && break
        kill -0 "$shop" 2>/dev/null || { cat "$folder/shop.log"; die "the shop did not start"; }
        sleep 0.1
    done
    [ -n "$address" ] || die "the shop did not say where it listens"
    log "shop listening on $address"
}
stop_shop()
{
    if [ -n "$shop" ]; then kill "$shop" 2>/dev/null || true; wait "$shop" 2>/dev/null || true; fi
    shop=""
}

# make_test_authority FOLDER: an authority made for one run (FOLDER/ca.pem) and a shop certificate it
# signed for 127.0.0.1 and localhost (FOLDER/shop.pem, FOLDER/shop.key), valid for two days.
make_test_authority()
{
    local folder="$1" key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
    mkdir -p "$folder"
    (
        cd "$folder"
        openssl req -x509 "${key[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quillmere Test Authority" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
        openssl req -new "${key[@]}" -keyout shop.key -out shop.csr -subj "/CN=127.0.0.1"
        printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
            "keyUsage=digitalSignature" "extendedKeyUsage=serverAuth" >shop.ext
        openssl x509 -req -in shop.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile shop.ext \
            -out shop.pem
    ) >"$folder/openssl.log" 2>&1 || { cat "$folder/openssl.log" >&2; die "openssl could not make the test certificates"; }
}

# wait_for_window PROCESS OUTPUT SECONDS [TEXT]: waits until the client (PROCESS, writing to OUTPUT)
# has written TEXT (default: its version list request) and shows its 900x600 main window; fails when
# it ends or the time is up.
wait_for_window()
{
    local client="$1" output="$2" limit="$3" text="${4:-/public/version_list.json}"
    for _ in $(seq 1 "$limit"); do
        kill -0 "$client" 2>/dev/null || return 1
        if grep -qF -- "$text" "$output" && main_window >/dev/null; then
            return 0
        fi
        sleep 1
    done
    return 1
}

# main_window: prints the X window id and the screen position of the client's 900x600 main window.
main_window()
{
    xwininfo -root -tree | grep '("quillmere.exe"' | grep ' 900x600+' |
        sed -n 's/^ *\(0x[0-9a-f]*\) .* 900x600+\([0-9]*\)+\([0-9]*\) .*/\1 \2 \3/p' | head -n1 | grep .
}

# end_wine PROCESS: ends the client and the rest of this prefix's wine server; the shell's note that
# the program was killed is expected and left out.
end_wine()
{
    { wineserver -k || true; wait "$1" || true; } 2>/dev/null
}

# screenshot FILE [LEFT TOP WIDTH HEIGHT]: the Xvfb screen, or that part of it, as PNG.
screenshot()
{
    if [ "$#" -eq 5 ]; then
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left "$2" -top "$3" -width "$4" -height "$5" | pnmtopng >"$1"
    else
        xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$1"
    fi
}
