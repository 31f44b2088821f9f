# Sourced by the compile tests: checks their environment and installs the
# public headers from the build tree BUILD_DIR into a fresh prefix, so that
# they compile against the headers as a user gets them.
#
#   install_headers NAME   makes $work (removed on exit) and installs the
#                          headers under $work/prefix
set -euo pipefail
: "${CXX:?}" "${SOURCE_DIR:?}" "${BUILD_DIR:?}"
CMAKE=${CMAKE:-cmake}

install_headers() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  "$CMAKE" --install "$BUILD_DIR" --prefix "$work/prefix" --component tarnwick_headers \
    >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    echo "FAIL: cannot install the headers from $BUILD_DIR" >&2
    exit 1
  }
}
