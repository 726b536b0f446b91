#!/usr/bin/env bash
# What the CI workflow's Windows deploy job takes from the Linux job, into
# DIR: the release as scripts/release makes it (unsigned/), the same
# signed with a throwaway certificate (signed/, and signer.cer, which that
# job makes a trusted publisher), the test service that windows_e2e
# registers as uvnc_service (fixture_service.exe, from the Windows build
# scripts/check made), earlier/<version>/: the packages of the releases
# whose MSI left the task to the recipes, built by their own packaging
# from this exe, with the files their recipes registered the task from
# (earlier.py), to upgrade from; and three packages made from the
# unsigned release's exe, notices and custom actions (build/release's,
# which the signing leaves as built): the next version as it will ship,
# and two that fail on purpose (failing.py):
#
#   next/vnc-restart-<next version>-win64.msi
#       the next version, the shipped definition: installed over the
#       release, it replaces it in one transaction, and the release's
#       removal half (UPGRADINGPRODUCTCODE set) never deletes the task;
#   refused/vnc-restart-<next version>-win64.msi
#       the next version, whose task definition Task Scheduler refuses:
#       installed over the release, it fails (1603) after the release's
#       removal began, and the release, its exe and its task come back;
#   failing/vnc-restart-<version>-win64.msi
#       the release's package with one action more that fails, after the
#       task was registered or deleted, when VNC_TEST_FAIL=1 is given: a
#       repair or a removal that fails, whose rollback puts the task back.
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
exe=$(echo "$staged"/*/vnc-restart.exe)
notices=$(echo "$staged"/*/THIRD-PARTY-NOTICES.txt)
company=$(sed -n 's/^VNC_COMPANY:[A-Z]*=//p' build/release/CMakeCache.txt)
/usr/bin/python3 tests/release/earlier.py "$out/earlier" "$exe" "$notices" "$company"

version=$(/usr/bin/python3 tests/harness/project.py version)
next=${version%.*}.$((${version##*.} + 1))
release_msi=$out/unsigned/vnc-restart-$version-win64.msi
mkdir -p "$out/next" "$out/refused" "$out/failing"
/usr/bin/python3 packaging/msi.py --exe "$exe" --notices "$notices" --task deploy/vnc-restart-task.xml \
  --actions build/release/vnc-restart-task.dll --version "$next" --manufacturer "$company" \
  --epoch "$(git log -1 --format=%ct)" --out "$out/next/vnc-restart-$next-win64.msi"
/usr/bin/python3 tests/release/failing.py refused-definition deploy/vnc-restart-task.xml "$staged/refused-task.xml"
/usr/bin/python3 packaging/msi.py --exe "$exe" --notices "$notices" --task "$staged/refused-task.xml" \
  --actions build/release/vnc-restart-task.dll --version "$next" --manufacturer "$company" \
  --epoch "$(git log -1 --format=%ct)" --out "$out/refused/vnc-restart-$next-win64.msi"
/usr/bin/python3 tests/release/failing.py failing-copy "$release_msi" "$out/failing/vnc-restart-$version-win64.msi"
ls -l "$out" "$out/unsigned" "$out/signed" "$out"/earlier/* "$out/next" "$out/refused" "$out/failing"
