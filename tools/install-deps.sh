#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Safe to run again.
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config lld
    qtbase5-dev qtbase5-dev-tools
    libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libsqlite3-dev sqlite3
    # The shop's real payments: signing and sealing with libcrypto, calls to the providers with libcurl.
    libssl-dev libcurl4-openssl-dev
    # The shop on PostgreSQL: libpq to build, and the server itself, which the tests start in a temporary folder.
    libpq-dev postgresql
    libzbar-dev libqrencode-dev libqrcodegen-dev libqrcodegencpp-dev libbenchmark-dev
    fonts-noto-cjk xvfb xauth libx11-dev dpkg-dev desktop-file-utils file
    # The system's trusted authorities, which the client's and the tests' HTTPS verify against.
    openssl curl ca-certificates
)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
