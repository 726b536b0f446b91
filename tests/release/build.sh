#!/usr/bin/env bash
# The release as an administrator gets it, built for the release suite
# from the committed tree, into WORK:
#
#   WORK/one/vnc-restart, WORK/a-second-and-longer-folder/vnc-restart
#       two fresh clones in folders of different names and lengths, each
#       released (scripts/release) at another time, the second in UTC+14;
#   WORK/unsigned, WORK/signed   the second's zip unpacked, and the first
#       one's released again signed with a throwaway certificate whose key
#       has a password (WORK/keys), its zip unpacked;
#   WORK/facts.json   what the suite's checks read (among them the custom
#       actions' DLL as the second build made it, unsigned, and its map).
#
#   tests/release/build.sh WORK
#
# Everything the release printed goes to WORK/release.log, and is shown
# when a release fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
log=$work/release.log

if [[ -n $(git -C "$top" status --porcelain --untracked-files=no) ]]; then
  echo "note: this checks the last commit; the working tree has changes" >&2
fi

one=$work/one/vnc-restart
two=$work/a-second-and-longer-folder/vnc-restart
for dir in "$one" "$two"; do
  git clone -q "$top" "$dir"
done

release() {  # release CLONE [VAR=VALUE...]: scripts/release there, its output kept
  (cd "$1" && env "${@:2}" scripts/release </dev/null >>"$log" 2>&1) ||
    { cat "$log" >&2; echo "release: scripts/release failed in $1 (above)" >&2; exit 1; }
}
release "$one"
sleep 2  # a later time for the second build, to the second
# and in another time zone (UTC+14): neither the SBOM's time nor the
# zip's may be the builder's local time.
release "$two" TZ=Pacific/Kiritimati

name=$(cd "$two/dist" && ls vnc-restart-*-win64.zip)
name=${name%.zip}
unzip -q "$two/dist/$name.zip" -d "$work/unsigned"
# The unsigned first build, kept for the comparison with the second.
cp -a "$one/dist" "$work/one-dist"

keys=$work/keys
mkdir "$keys"
printf 'throwaway-%s\n' "$RANDOM$RANDOM" > "$keys/password"
openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=vnc-restart test signer" \
  -addext "extendedKeyUsage=codeSigning" -passout "file:$keys/password" \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>>"$log"
release "$one" VNC_SIGN_CERT="$keys/cert.pem" VNC_SIGN_KEY="$keys/key.pem" VNC_SIGN_PASSWORD_FILE="$keys/password"
unzip -q "$one/dist/$name.zip" -d "$work/signed"

commit=$(git -C "$two" rev-parse HEAD)
epoch=$(git -C "$two" log -1 --format=%ct)
version=$(/usr/bin/python3 "$top/tests/harness/project.py" version)
WORK=$work ONE=$one TWO=$two NAME=$name COMMIT=$commit EPOCH=$epoch VERSION=$version /usr/bin/python3 - <<'PY'
import json, os
e = os.environ
work, name = e["WORK"], e["NAME"]
def bom(clone, unpacked):
    return {"map": f"{clone}/build/release/vnc-restart.map", "sbom": f"{clone}/dist/{name}.cdx.json",
            "notices": f"{work}/{unpacked}/{name}/THIRD-PARTY-NOTICES.txt",
            "exe": f"{work}/{unpacked}/{name}/vnc-restart.exe", "version": e["VERSION"],
            "commit": e["COMMIT"], "epoch": int(e["EPOCH"]), "source_url": ""}
facts = {"name": name, "version": e["VERSION"], "one": e["ONE"], "two": e["TWO"],
         "one_dist": f"{work}/one-dist", "keys": f"{work}/keys",
         "unsigned": f"{work}/unsigned/{name}", "signed": f"{work}/signed/{name}",
         "actions": f"{e['TWO']}/build/release/vnc-restart-task.dll",
         "actions_map": f"{e['TWO']}/build/release/vnc-restart-task.map",
         "bom": {"unsigned": bom(e["TWO"], "unsigned"), "signed": bom(e["ONE"], "signed")}}
with open(os.path.join(work, "facts.json"), "w", encoding="utf-8") as f:
    json.dump(facts, f, indent=1)
PY
# The SBOM's validator and the purl parser, pinned by package-lock.json,
# whose hashes npm checks.
npm ci --prefix "$top/scripts/sbom" --no-audit --no-fund --loglevel=error >>"$log" 2>&1 ||
  { cat "$log" >&2; exit 1; }
echo "release: built in $work"
