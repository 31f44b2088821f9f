# Sourced by the scripts: makes sure the build and test tools are on the
# machine. As root it installs what is missing with apt-get; otherwise it
# names the packages to install and stops.
ensure_deps() {
  local needed=(cmake ninja-build g++ pkg-config libsystemd-dev libgtest-dev libgmock-dev
                dbus-daemon dbus-broker systemd libglib2.0-bin clang-14 libclang-rt-14-dev
                dbus-bin dbus-system-bus-common groff-base man-db dpkg-dev file "$@")
  local missing=()
  local p
  for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
