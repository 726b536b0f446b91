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
