#!/usr/bin/env bash
# The release as an administrator gets it, from the committed tree:
#
# - scripts/release in two fresh clones, in folders of different names
#   and lengths, run at different times and in different time zones,
#   gives byte-identical dist/ files; SHA256SUMS lists every other one of
#   them, and sha256sum -c passes there;
# - the zip holds vnc-restart.exe, the README and all it links to, every
#   link of which resolves in the unpacked copy, and the exe is stripped,
#   self-contained, carries its manifest and version resource, and names
#   neither build folder;
# - the zip and the MSI carry the third-party notices, and the SBOM
#   validates against CycloneDX's own schema; both account for what the
#   link map says went into the exe, the licences its sources carry, the
#   packages dpkg says they came from and the link's dependency graph
#   (tests/bom_check.py, tests/third_party_check.py), and the SBOM names
#   the exe as shipped, signed or not, under a serial number of its own;
# - the MSI holds that same exe, and installs, gives way to the signed
#   package of its version, upgrades, refuses a downgrade and uninstalls
#   under Wine's msiexec (tests/msi_check.py); a text file beside it names
#   its ProductCode and version; each of the package's inputs changed
#   alone gives another ProductCode (tests/msi_identity_check.py);
# - a WiX source that wixl only complains about, exiting 0, fails the
#   build;
# - given a throwaway certificate whose key has a password, the exe in the
#   zip and the MSI are signed and verify against that certificate, and an
#   MSI with one byte changed does not; the unsigned ones carry no
#   signature.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -n $(git -C "$top" status --porcelain --untracked-files=no) ]]; then
  echo "note: this checks the last commit; the working tree has changes" >&2
fi

one=$work/one/vnc-restart
two=$work/a-second-and-longer-folder/vnc-restart
for dir in "$one" "$two"; do
  git clone -q "$top" "$dir"
done

(cd "$one" && scripts/release </dev/null >/dev/null)
sleep 2  # a later time for the second build, to the second
# and in another time zone (UTC+14): neither the SBOM's time nor the
# zip's may be the builder's local time.
(cd "$two" && TZ=Pacific/Kiritimati scripts/release </dev/null >/dev/null)

failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failed=$((failed + 1)); fi
}

check "two builds in two folders give identical dist/" diff -r "$one/dist" "$two/dist"
check "sha256sum -c passes in dist/" sh -c "cd '$two/dist' && sha256sum --quiet -c SHA256SUMS"
# sha256sum -c checks only what the file lists.
check "SHA256SUMS lists each file of dist/ but itself, once" \
  test "$(cd "$two/dist" && ls | grep -vx SHA256SUMS | sort | tr '\n' ' ')" = "$(awk '{print $2}' "$two/dist/SHA256SUMS" | sort | tr '\n' ' ')"

zip=$(ls "$two"/dist/vnc-restart-*-win64.zip)
name=$(basename "$zip" .zip)
version=$(python3 "$top/tests/project.py" version)
check "the zip is named for the version in CMakeLists.txt ($version)" \
  test "$name" = "vnc-restart-$version-win64"
# The README and all it links to: the docs, the recipes, the changelog,
# the licence.
listing=$(unzip -Z1 "$zip" | grep -v '/$' | sort | tr '\n' ' ')
shipped=$( (cd "$top" && git ls-files README.md CHANGELOG.md LICENSE docs deploy
  echo vnc-restart.exe; echo THIRD-PARTY-NOTICES.txt) | sed "s|^|$name/|" | sort | tr '\n' ' ')
check "the zip holds the exe, its notices, the README and what it links to, and nothing else" \
  test "$listing" = "$shipped"

unzip -q "$zip" -d "$work/unsigned"
check "every link in the zip's copy of the docs resolves" \
  python3 "$top/tests/docs_check.py" --links-only "$work/unsigned/$name"
exe=$work/unsigned/$name/vnc-restart.exe
check "the exe is stripped, self-contained, with manifest and version" \
  python3 "$top/tests/exe_check.py" --release "$exe"
check "the exe names neither build folder" \
  sh -c "! grep -q -a -e '$one' -e '$two' '$exe'"
check "the unsigned exe carries no signature" \
  sh -c "! osslsigncode extract-signature -in '$exe' -out '$work/none' >/dev/null 2>&1"
# The SBOM against CycloneDX's published schema (the CycloneDX library's
# copy, pinned by package-lock.json, whose hashes npm checks), and both it
# and the notices against the link map.
npm ci --prefix "$top/scripts/sbom" --no-audit --no-fund --loglevel=error >/dev/null
sbom=$two/dist/$name.cdx.json
check "the SBOM is valid CycloneDX" node "$top/scripts/sbom/validate.mjs" "$sbom"
commit=$(git -C "$two" rev-parse HEAD)
epoch=$(git -C "$two" log -1 --format=%ct)
check "the notices' reading of a DEP-5 file: the stanza each source gets, licence lines as SPDX" \
  /usr/bin/python3 "$top/tests/third_party_check.py"
check "the SBOM and the notices account for exactly what the link put into the exe" \
  /usr/bin/python3 "$top/tests/bom_check.py" --map "$two/build/release/vnc-restart.map" --sbom "$sbom" \
    --notices "$work/unsigned/$name/THIRD-PARTY-NOTICES.txt" --exe "$exe" --version "$version" \
    --commit "$commit" --epoch "$epoch"
check "each input of the MSI changed alone gives another ProductCode; its dates and UpgradeCode" \
  python3 "$top/tests/msi_identity_check.py" --exe "$exe" --notices "$work/unsigned/$name/THIRD-PARTY-NOTICES.txt"
msi=$two/dist/$name.msi
check "the MSI is named for the version too" test -f "$msi"
check "the unsigned MSI carries no signature" \
  sh -c "! osslsigncode extract-signature -in '$msi' -out '$work/none' >/dev/null 2>&1"
product_code=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
check "the codes file names the MSI's own ProductCode, and the project's version" \
  sh -c "grep -q -x 'ProductCode    $product_code.' '$msi.txt' && grep -q -x 'ProductVersion $version.' '$msi.txt'"
# wixl 0.101 exits 0 after warning that an attribute means nothing to it.
sed 's/<Package /<Package Platform="x64" /' "$top/packaging/vnc-restart.wxs" > "$work/broken.wxs"
check "a WiX source that wixl complains about fails the build" \
  sh -c "! /usr/bin/python3 '$top/packaging/msi.py' --exe '$exe' --notices '$exe' --version 1.0.0 --manufacturer x \
    --epoch 0 --out '$work/broken.msi' --wxs '$work/broken.wxs' 2>/dev/null"
echo "     exe: $(stat -c %s "$exe") bytes; zip: $(stat -c %s "$zip") bytes; msi: $(stat -c %s "$msi") bytes"

# A throwaway code-signing certificate, its key under a password.
keys=$work/keys
mkdir "$keys"
printf 'throwaway-%s\n' "$RANDOM$RANDOM" > "$keys/password"
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=vnc-restart test signer" \
  -addext "extendedKeyUsage=codeSigning" -passout "file:$keys/password" \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
(cd "$one" && VNC_SIGN_CERT=$keys/cert.pem VNC_SIGN_KEY=$keys/key.pem \
  VNC_SIGN_PASSWORD_FILE=$keys/password scripts/release </dev/null >/dev/null)
unzip -q "$one/dist/$name.zip" -d "$work/signed"
signed=$work/signed/$name/vnc-restart.exe
check "the MSI installs, takes the signed package of its version, upgrades, refuses a downgrade and uninstalls (Wine's msiexec)" \
  python3 "$top/tests/msi_check.py" --msi "$msi" --exe "$exe" --notices "$work/unsigned/$name/THIRD-PARTY-NOTICES.txt" \
    --signed-msi "$one/dist/$name.msi" --signed-exe "$signed" \
    --wine "$(command -v /usr/lib/wine/wine64 wine64 | head -n1)" --wineserver "$(command -v wineserver)"
check "the signed exe verifies against its certificate" \
  sh -c "osslsigncode verify -CAfile '$keys/cert.pem' -in '$signed' >'$work/verify.txt' 2>&1"
check "the signed exe is still what was checked" python3 "$top/tests/exe_check.py" "$signed"
check "every PowerShell script of the signed zip's deploy/ verifies against the certificate" \
  sh -c "for f in '$work/signed/$name/deploy/'*.ps1; do osslsigncode verify -CAfile '$keys/cert.pem' -in \"\$f\" >>'$work/verify.txt' 2>&1 || exit 1; done"
check "the unsigned zip's PowerShell scripts are the committed ones, unsigned" \
  sh -c "for f in '$work/unsigned/$name/deploy/'*.ps1; do cmp -s \"\$f\" '$two/deploy/'\"\${f##*/}\" || exit 1; done"
check "the signed zip's and MSI's checksums match" sh -c "cd '$one/dist' && sha256sum --quiet -c SHA256SUMS"
check "the signed release's SBOM names the signed exe, and is valid CycloneDX" \
  sh -c "/usr/bin/python3 '$top/tests/bom_check.py' --map '$one/build/release/vnc-restart.map' \
    --sbom '$one/dist/$name.cdx.json' --notices '$work/signed/$name/THIRD-PARTY-NOTICES.txt' --exe '$signed' \
    --version '$version' --commit '$commit' --epoch '$epoch' >'$work/bom-signed.txt' \
    && node '$top/scripts/sbom/validate.mjs' '$one/dist/$name.cdx.json' >/dev/null || { cat '$work/bom-signed.txt'; exit 1; }"
serial() { sed -n 's/^  "serialNumber": "\(.*\)",$/\1/p' "$1"; }
check "the signed and unsigned SBOMs, of two different exes, have two serial numbers" \
  test "$(serial "$one/dist/$name.cdx.json")" != "$(serial "$sbom")"
check "the signed MSI verifies against its certificate" \
  sh -c "osslsigncode verify -CAfile '$keys/cert.pem' -in '$one/dist/$name.msi' >>'$work/verify.txt' 2>&1"
# One byte of the package changed, well inside its content.
cp "$one/dist/$name.msi" "$work/tampered.msi"
python3 -c 'import sys; p = sys.argv[1]; b = bytearray(open(p, "rb").read()); b[len(b) // 2] ^= 1; open(p, "wb").write(b)' "$work/tampered.msi"
check "an MSI with one byte changed does not verify" \
  sh -c "! osslsigncode verify -CAfile '$keys/cert.pem' -in '$work/tampered.msi' >/dev/null 2>&1"

if ((failed)); then
  cat "$work/verify.txt" >&2
  echo "release: $failed failed" >&2
  exit 1
fi
echo "release: all passed"
