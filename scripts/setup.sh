# The set-up step every entry script shares; source it, then call
#
#   need PACKAGE...
#
# with the Debian packages that script needs. Whatever is missing is
# installed with apt-get when running as root (non-interactively, so it
# works with no standard input); otherwise the exact apt-get line is
# printed and the script stops.

need() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "not a Debian-based system: make sure these are installed: $*" >&2
    return 0
  fi
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "== installing: ${missing[*]}"
  apt-get update -q </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}

# need_at_least PACKAGE VERSION: as need, for a package of which Debian
# 12's own is older than VERSION; then it comes from bookworm-backports,
# whose source is added (said so) where it is missing.
need_at_least() {
  local have
  have=$(dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true)
  if [[ -n $have ]] && dpkg --compare-versions "$have" ge "$2"; then
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$1 $2 or later is needed (here: ${have:-none}); install it from bookworm-backports:" >&2
    echo "  sudo apt-get install --no-install-recommends -t bookworm-backports $1" >&2
    exit 1
  fi
  if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "== adding Debian's bookworm-backports to apt's sources, for $1 $2 or later (Debian 12 has an older one)"
    printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" \
      > /etc/apt/sources.list.d/bookworm-backports.sources
  fi
  echo "== installing: $1 (from bookworm-backports)"
  apt-get update -q </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -t bookworm-backports "$1" </dev/null
  have=$(dpkg-query -W -f='${Version}' "$1")
  if ! dpkg --compare-versions "$have" ge "$2"; then
    echo "$1 is $have after the install, older than the $2 needed" >&2
    exit 1
  fi
}
