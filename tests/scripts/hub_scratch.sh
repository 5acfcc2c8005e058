# Sourced by the model set-up tests, with the build folder as the caller's first argument: the
# source and build folders, a scratch folder as HOME that goes at the exit with the test hub
# (whose pid the caller puts in $hubpid), and no setting of the user's that points elsewhere.
src="$(cd "$(dirname "$0")/../.." && pwd)"
build=$(cd "$1" && pwd)
python=${SONAVEL_PYTHON:-/usr/bin/python3}
data=${SONAVEL_TEST_DATA:-$src/tests/data}

tmp=$(mktemp -d)
hubpid=""
cleanup() {
  if [ -n "$hubpid" ]; then kill "$hubpid" 2>/dev/null || true; wait "$hubpid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$tmp/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_DOCUMENTS_DIR HF_TOKEN HUGGING_FACE_HUB_TOKEN HF_ENDPOINT
export CI_DISABLE_NETWORK_MONITOR=1
