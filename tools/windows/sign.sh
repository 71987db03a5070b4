#!/usr/bin/env bash
# Authenticode signatures of the Windows files with osslsigncode (tools/windows/installer.sh signs the
# program and the DLLs of our own build; installer.nsi signs the setup program and its uninstaller).
#
#   tools/windows/sign.sh FILE...            signs each file in place (SHA-256)
#   tools/windows/sign.sh --verify FILE...   checks each file's signature against the authority
#   tools/windows/sign.sh --authority        prints the authority file that --verify trusts
#
# The key comes from settings (environment), one of:
#   QUILLMERE_SIGN_PKCS12          a PKCS#12 file with the code-signing key and its certificate chain
#   QUILLMERE_SIGN_PKCS11_MODULE   a PKCS#11 module (a hardware token's library), with
#   QUILLMERE_SIGN_PKCS11_KEY        the key's PKCS#11 id or URI (pkcs11:object=...)
#   QUILLMERE_SIGN_CERTS             the certificate chain (PEM) of that key
# and, for either:
#   QUILLMERE_SIGN_PASSWORD_FILE   a file holding the PKCS#12 password or the token's PIN; osslsigncode
#                                  reads it itself, so the secret is never on a command line or in a log
#   QUILLMERE_SIGN_AUTHORITY       the root certificates (PEM) --verify trusts (default: the system's)
# With none of them, the build signs with an authority of its own that it makes once and keeps in
# ${QUILLMERE_CACHE:-~/.cache/quillmere}/signing, so that every build runs the signing path; --verify then
# trusts that authority.
#   QUILLMERE_SIGN_TIMESTAMP       an RFC 3161 timestamp server's address: each signature is timestamped,
#                                  so it stays valid after the certificate expires
#   QUILLMERE_SIGN_TSA_AUTHORITY   the roots (PEM) that --verify trusts for the timestamps (default: the
#                                  system's)
set -euo pipefail

tag=sign
# shellcheck source=tools/windows/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cache="${QUILLMERE_CACHE:-$HOME/.cache/quillmere}"
own="$cache/signing"
system_roots=/etc/ssl/certs/ca-certificates.crt

# own_authority: makes (once) the authority of the build's own and a code-signing certificate it
# signed, with the key and chain in a PKCS#12 file under a random password kept in a file beside it.
own_authority()
{
    mkdir -p "$own"
    chmod 700 "$own"
    exec 8>"$own/.lock"
    flock 8
    # Made anew when the certificate runs out within 30 days (or never finished).
    if [ -f "$own/signer.p12" ] && openssl x509 -in "$own/signer.pem" -noout -checkend $((30 * 86400)) >/dev/null 2>&1; then
        exec 8>&-
        return 0
    fi
    log "making the build's own code-signing authority in $own" >&2
    (
        set -e
        cd "$own"
        umask 077
        rm -f ca.key ca.pem signer.key signer.csr signer.pem signer.p12 password ./*.srl
        openssl req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 3650 -sha256 \
            -subj "/O=Quillmere developers/CN=Quillmere Build Signing Authority" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
        openssl req -new -newkey rsa:3072 -nodes -keyout signer.key -out signer.csr \
            -subj "/O=Quillmere developers/CN=Quillmere developers"
        printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
            "extendedKeyUsage=codeSigning" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >signer.ext
        openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1095 -sha256 \
            -extfile signer.ext -out signer.pem
        openssl rand -hex 24 >password
        openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -name "Quillmere developers" \
            -passout file:password -out signer.p12
        # The PKCS#12 file keeps the key; the authority's key signs nothing more until the next renewal.
        rm -f signer.key signer.csr
    ) >"$own/openssl.log" 2>&1 || { cat "$own/openssl.log" >&2; die "openssl could not make the signing authority"; }
    exec 8>&-
}

# key_options: sets `key` to osslsigncode's options for the configured key, and `roots` to the
# authority file that verification trusts.
key_options()
{
    local password="${QUILLMERE_SIGN_PASSWORD_FILE:-}"
    if [ -n "${QUILLMERE_SIGN_PKCS12:-}" ]; then
        [ -f "$QUILLMERE_SIGN_PKCS12" ] || die "QUILLMERE_SIGN_PKCS12 names no file: $QUILLMERE_SIGN_PKCS12"
        key=(-pkcs12 "$QUILLMERE_SIGN_PKCS12")
    elif [ -n "${QUILLMERE_SIGN_PKCS11_MODULE:-}" ]; then
        [ -n "${QUILLMERE_SIGN_PKCS11_KEY:-}" ] || die "QUILLMERE_SIGN_PKCS11_MODULE needs QUILLMERE_SIGN_PKCS11_KEY"
        [ -f "${QUILLMERE_SIGN_CERTS:-}" ] || die "QUILLMERE_SIGN_PKCS11_MODULE needs QUILLMERE_SIGN_CERTS, the key's certificate chain"
        # osslsigncode reaches the module through OpenSSL's PKCS#11 engine.
        ensure_packages libengine-pkcs11-openssl
        key=(-pkcs11module "$QUILLMERE_SIGN_PKCS11_MODULE" -key "$QUILLMERE_SIGN_PKCS11_KEY" -certs "$QUILLMERE_SIGN_CERTS")
    else
        own_authority
        key=(-pkcs12 "$own/signer.p12")
        password="$own/password"
    fi
    if [ -n "$password" ]; then
        [ -r "$password" ] || die "cannot read the password file $password"
        key+=(-readpass "$password")
    fi
    roots="${QUILLMERE_SIGN_AUTHORITY:-}"
    if [ -z "$roots" ]; then
        if [ -n "${QUILLMERE_SIGN_PKCS12:-}${QUILLMERE_SIGN_PKCS11_MODULE:-}" ]; then
            roots="$system_roots"
        else
            roots="$own/ca.pem"
        fi
    fi
}

sign_file()
{
    local file="$1" output
    local timestamp=()
    [ -n "${QUILLMERE_SIGN_TIMESTAMP:-}" ] && timestamp=(-ts "$QUILLMERE_SIGN_TIMESTAMP")
    # Beside the file, then moved over it: a failed run leaves the file as it was.
    if ! output="$(osslsigncode sign "${key[@]}" -h sha256 -n "Quillmere" "${timestamp[@]}" \
        -in "$file" -out "$file.signing" 2>&1)"; then
        rm -f "$file.signing"
        printf '%s\n' "$output" | sed 's/^/    /' >&2
        die "could not sign $file"
    fi
    mv -f "$file.signing" "$file"
}

verify_file()
{
    local file="$1" output
    local tsa=()
    [ -n "${QUILLMERE_SIGN_TIMESTAMP:-}" ] && tsa=(-TSA-CAfile "${QUILLMERE_SIGN_TSA_AUTHORITY:-$system_roots}")
    if ! output="$(osslsigncode verify -CAfile "$roots" "${tsa[@]}" -in "$file" 2>&1)"; then
        printf '%s\n' "$output" | sed 's/^/    /' >&2
        die "the signature of $file does not verify against $roots"
    fi
    # A timestamp asked for must be there.
    if [ -n "${QUILLMERE_SIGN_TIMESTAMP:-}" ] && ! grep -q '^Timestamp Server Signature verification: ok' <<<"$output"; then
        printf '%s\n' "$output" | sed 's/^/    /' >&2
        die "the signature of $file carries no valid timestamp"
    fi
    [ -z "${QUILLMERE_SIGN_SHOW:-}" ] || printf '%s\n' "$output"
}

# osslsigncode 2.9 (Debian 12: bookworm-backports) or newer.
ensure_osslsigncode

case "${1:-}" in
    --authority)
        key_options
        echo "$roots"
        ;;
    --verify)
        shift
        [ "$#" -gt 0 ] || die "no file to verify"
        key_options
        for file in "$@"; do verify_file "$file"; done
        log "$# signature(s) verified against $roots"
        ;;
    -*|"")
        die "usage: sign.sh FILE... | --verify FILE... | --authority"
        ;;
    *)
        key_options
        for file in "$@"; do sign_file "$file"; done
        ;;
esac
