#!/usr/bin/env bash
# Check of tools/windows/sign.sh on copies of a DLL of the Windows build (no wine needed):
#   - an unsigned file, a signed file changed afterwards and a file signed by another authority all
#     fail verification; a file signed with the build's own authority passes;
#   - a merchant's key from settings (a PKCS#12 file and its password file, from an authority made for
#     the run): signs, verifies against that authority and not against the build's own, and its password
#     shows in no output; a wrong password signs nothing and leaves the file as it was;
#   - a key on a hardware token (SoftHSM's PKCS#11 module, a token made for the run) with its PIN in a
#     file: signs and verifies; a wrong PIN signs nothing;
#   - with a timestamp server configured (an RFC 3161 server of the run's own on loopback, answering
#     with `openssl ts`), the signature carries a timestamp that verifies; with the server gone, signing
#     fails.
# installer-check.sh runs this first.
#
#   tools/windows/sign-check.sh
#   QUILLMERE_WIN_BUILD   the Windows build folder (default <repository>/build-win)
set -euo pipefail

tag=sign-check
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
win_build="${QUILLMERE_WIN_BUILD:-$root/build-win}"
sample="$win_build/app/libwinpthread-1.dll"
[ -f "$sample" ] || die "$sample is missing; run tools/windows/build.sh"
ensure_packages openssl python3 softhsm2 libengine-pkcs11-openssl

work="$(mktemp -d /tmp/quillmere-sign-check.XXXXXX)"
tsa=""
cleanup()
{
    if [ -n "$tsa" ]; then kill "$tsa" 2>/dev/null || true; wait "$tsa" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
sign=(bash "$here/sign.sh")
# Settings of the caller's never reach the cases below, which set their own.
unset QUILLMERE_SIGN_PKCS12 QUILLMERE_SIGN_PKCS11_MODULE QUILLMERE_SIGN_PKCS11_KEY QUILLMERE_SIGN_CERTS \
    QUILLMERE_SIGN_PASSWORD_FILE QUILLMERE_SIGN_AUTHORITY QUILLMERE_SIGN_TIMESTAMP QUILLMERE_SIGN_TSA_AUTHORITY

# fails WHAT COMMAND...: the command must fail.
fails()
{
    local what="$1"
    shift
    if "$@" >"$work/out" 2>&1; then
        cat "$work/out" >&2
        die "$what passed"
    fi
    log "refused as it must be: $what"
}

# authority NAME USAGE: an authority made for the run (NAME-ca.pem) and a certificate it signed for
# the extended key usage USAGE (NAME.pem, NAME.key).
authority()
{
    (
        cd "$work"
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1-ca.key" -out "$1-ca.pem" -days 2 \
            -subj "/CN=$1 root" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
        openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
        printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
            "extendedKeyUsage=critical,$2" >"$1.ext"
        openssl x509 -req -in "$1.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial -days 2 -extfile "$1.ext" \
            -out "$1.pem"
    ) >>"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; die "openssl could not make the $1 certificates"; }
}

# --- the build's own authority ---
cp "$sample" "$work/unsigned.dll"
fails "an unsigned file" "${sign[@]}" --verify "$work/unsigned.dll"
cp "$sample" "$work/own.dll"
"${sign[@]}" "$work/own.dll"
"${sign[@]}" --verify "$work/own.dll"
cmp -s "$sample" "$work/own.dll" && die "signing left the file as it was"
cp "$work/own.dll" "$work/changed.dll"
# One byte of the code, changed after signing.
printf '\x90' | dd of="$work/changed.dll" bs=1 seek=4096 conv=notrunc status=none
fails "a file changed after signing" "${sign[@]}" --verify "$work/changed.dll"

# --- a merchant's PKCS#12 key ---
authority merchant codeSigning
password="$(openssl rand -hex 16)"
printf '%s\n' "$password" >"$work/merchant.pass"
openssl pkcs12 -export -inkey "$work/merchant.key" -in "$work/merchant.pem" -certfile "$work/merchant-ca.pem" \
    -passout file:"$work/merchant.pass" -out "$work/merchant.p12" 2>>"$work/openssl.log"
merchant=(env QUILLMERE_SIGN_PKCS12="$work/merchant.p12" QUILLMERE_SIGN_PASSWORD_FILE="$work/merchant.pass"
    QUILLMERE_SIGN_AUTHORITY="$work/merchant-ca.pem")
cp "$sample" "$work/merchant.dll"
"${merchant[@]}" "${sign[@]}" "$work/merchant.dll" >"$work/merchant-sign.out" 2>&1 ||
    { cat "$work/merchant-sign.out" >&2; die "signing with the merchant's PKCS#12 key failed"; }
"${merchant[@]}" QUILLMERE_SIGN_SHOW=yes "${sign[@]}" --verify "$work/merchant.dll" >"$work/merchant-verify.out" 2>&1 ||
    { cat "$work/merchant-verify.out" >&2; die "the merchant's signature does not verify"; }
grep -q 'Subject: /CN=merchant$' "$work/merchant-verify.out" || die "the signer is not the merchant's certificate"
if grep -qF "$password" "$work/merchant-sign.out" "$work/merchant-verify.out"; then die "the password shows in the output"; fi
fails "the merchant's file against the build's own authority" "${sign[@]}" --verify "$work/merchant.dll"
fails "the build's own file against the merchant's authority" "${merchant[@]}" "${sign[@]}" --verify "$work/own.dll"
printf 'not-the-password\n' >"$work/wrong.pass"
cp "$sample" "$work/wrong.dll"
fails "a wrong password" env QUILLMERE_SIGN_PKCS12="$work/merchant.p12" QUILLMERE_SIGN_PASSWORD_FILE="$work/wrong.pass" \
    "${sign[@]}" "$work/wrong.dll"
cmp -s "$sample" "$work/wrong.dll" || die "a failed signing changed the file"
[ ! -e "$work/wrong.dll.signing" ] || die "a failed signing left a partial file"

# --- a key on a hardware token ---
authority token codeSigning
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir -p "$work/tokens"
printf '%s\n' "directories.tokendir = $work/tokens" "objectstore.backend = file" "log.level = ERROR" >"$SOFTHSM2_CONF"
pin="$(openssl rand -hex 4)"
printf '%s\n' "$pin" >"$work/token.pin"
# The PINs of this throwaway token only, on softhsm2-util's command line.
{
    softhsm2-util --init-token --free --label quillmere-run --pin "$pin" --so-pin "$(openssl rand -hex 4)"
    openssl pkcs8 -topk8 -nocrypt -in "$work/token.key" -out "$work/token.p8"
    softhsm2-util --import "$work/token.p8" --token quillmere-run --label signing --id 01 --pin "$pin"
} >>"$work/softhsm.log" 2>&1 || { cat "$work/softhsm.log" >&2; die "could not put the key on a SoftHSM token"; }
rm -f "$work/token.key" "$work/token.p8"
module="$(find /usr/lib -name libsofthsm2.so -print -quit)"
[ -n "$module" ] || die "SoftHSM's PKCS#11 module is missing"
token=(env QUILLMERE_SIGN_PKCS11_MODULE="$module" QUILLMERE_SIGN_PKCS11_KEY="pkcs11:token=quillmere-run;object=signing"
    QUILLMERE_SIGN_CERTS="$work/token.pem" QUILLMERE_SIGN_AUTHORITY="$work/token-ca.pem")
cp "$sample" "$work/token.dll"
"${token[@]}" QUILLMERE_SIGN_PASSWORD_FILE="$work/token.pin" "${sign[@]}" "$work/token.dll" >"$work/token-sign.out" 2>&1 ||
    { cat "$work/token-sign.out" >&2; die "signing with the token's key failed"; }
"${token[@]}" QUILLMERE_SIGN_SHOW=yes "${sign[@]}" --verify "$work/token.dll" >"$work/token-verify.out" 2>&1 ||
    { cat "$work/token-verify.out" >&2; die "the token's signature does not verify"; }
grep -q 'Subject: /CN=token$' "$work/token-verify.out" || die "the signer is not the token's certificate"
if grep -qF "$pin" "$work/token-sign.out" "$work/token-verify.out"; then die "the PIN shows in the output"; fi
cp "$sample" "$work/token-wrong.dll"
fails "a wrong PIN" "${token[@]}" QUILLMERE_SIGN_PASSWORD_FILE="$work/wrong.pass" "${sign[@]}" "$work/token-wrong.dll"
cmp -s "$sample" "$work/token-wrong.dll" || die "a failed signing changed the file"

# --- a timestamp server ---
authority tsa timeStamping
printf '%s\n' "[ tsa ]" "default_tsa = run_tsa" "[ run_tsa ]" "serial = $work/tsa.serial" \
    "signer_cert = $work/tsa.pem" "signer_key = $work/tsa.key" "certs = $work/tsa-ca.pem" "signer_digest = sha256" \
    "default_policy = 1.2.3.4.1" "digests = sha256, sha384, sha512" "accuracy = secs:1" "ess_cert_id_alg = sha256" \
    >"$work/tsa.cnf"
echo 01 >"$work/tsa.serial"
python3 -c '
import http.server, subprocess, sys
class Tsa(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", sys.argv[1], "-queryfile", "/dev/stdin",
                                "-out", "/dev/stdout"], input=query, capture_output=True).stdout
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Tsa)
print(server.server_address[1], flush=True)
server.serve_forever()' "$work/tsa.cnf" >"$work/tsa.port" 2>"$work/tsa.log" &
tsa=$!
for _ in $(seq 1 50); do [ -s "$work/tsa.port" ] && break; sleep 0.1; done
[ -s "$work/tsa.port" ] || { cat "$work/tsa.log" >&2; die "the timestamp server did not start"; }
stamped=(env QUILLMERE_SIGN_TIMESTAMP="http://127.0.0.1:$(cat "$work/tsa.port")" QUILLMERE_SIGN_TSA_AUTHORITY="$work/tsa-ca.pem")
cp "$sample" "$work/stamped.dll"
"${stamped[@]}" "${sign[@]}" "$work/stamped.dll"
"${stamped[@]}" QUILLMERE_SIGN_SHOW=yes "${sign[@]}" --verify "$work/stamped.dll" >"$work/stamped.out" 2>&1 ||
    { cat "$work/stamped.out" >&2; die "the timestamped signature does not verify"; }
grep -q 'Timestamp Server Signature verification: ok' "$work/stamped.out" || die "the signature carries no timestamp"
fails "a signature without a timestamp when one is wanted" "${stamped[@]}" "${sign[@]}" --verify "$work/own.dll"
kill "$tsa"
wait "$tsa" 2>/dev/null || true
tsa=""
cp "$sample" "$work/no-server.dll"
fails "signing while the timestamp server is down" "${stamped[@]}" "${sign[@]}" "$work/no-server.dll"
log "passed"
