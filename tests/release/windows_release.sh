#!/usr/bin/env bash
# What the CI workflow's Windows deploy job takes from the Linux job, into
# DIR: the release as scripts/release makes it (unsigned/), the same
# signed with a throwaway certificate (signed/, and signer.cer, which that
# job makes a trusted publisher), the test service that windows_e2e
# registers as uvnc_service (fixture_service.exe, from the Windows build
# scripts/check made), and earlier/<version>/: the packages of the
# releases whose MSI left the task to the recipes, built by their own
# packaging from this exe, with the files their recipes registered the
# task from (earlier.py), to upgrade from.
#
#   tests/release/windows_release.sh DIR
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$(dirname "$0")/../.."

scripts/release </dev/null >/dev/null
mkdir -p "$out/unsigned"
cp dist/* "$out/unsigned/"

keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vnc-restart CI signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
VNC_SIGN_CERT=$keys/cert.pem VNC_SIGN_KEY=$keys/key.pem scripts/release </dev/null >/dev/null
mkdir -p "$out/signed"
cp dist/* "$out/signed/"
openssl x509 -in "$keys/cert.pem" -outform der -out "$out/signer.cer"

cp build/windows/tests/fixture_service.exe "$out/"

staged=$(mktemp -d)
trap 'rm -rf "$keys" "$staged"' EXIT
unzip -q "$out"/unsigned/vnc-restart-*-win64.zip -d "$staged"
/usr/bin/python3 tests/release/earlier.py "$out/earlier" "$(echo "$staged"/*/vnc-restart.exe)" \
  "$(echo "$staged"/*/THIRD-PARTY-NOTICES.txt)" "$(sed -n 's/^VNC_COMPANY:[A-Z]*=//p' build/release/CMakeCache.txt)"
ls -l "$out" "$out/unsigned" "$out/signed" "$out"/earlier/*
