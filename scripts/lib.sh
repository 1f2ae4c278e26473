# What the scripts share. Each sources it first:
#   . "$(dirname "$0")/lib.sh"
# which sets the shell's strict mode and moves to the project's root, where the presets
# (CMakePresets.json) and every path the scripts name are.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# fail MESSAGE...: says MESSAGE on standard error after the script's name (test-package.sh
# speaks as "package") and ends the script with status 1.
fail() {
  local me
  me=$(basename "$0" .sh)
  echo "${me#test-}: $*" >&2
  exit 1
}

# as_root COMMAND...: runs COMMAND as root, through sudo when the script is not root already.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# missing_packages PACKAGE...: sets the array missing to the Debian packages of the list that
# are not installed.
missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
}

# apt_get ARGUMENT...: apt-get as root, asking nothing.
apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null
}

# need_packages PACKAGE...: installs those of the Debian packages that are missing, saying
# which; quick when all are there.
need_packages() {
  missing_packages "$@"
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
}

# ninja_in DIR [TARGET...]: builds TARGET, or everything that is built by default, in the build
# tree DIR. MW_JOBS, when set, is ninja's -j; otherwise ninja chooses.
ninja_in() {
  local dir=$1
  shift
  ninja -C "$dir" ${MW_JOBS:+-j "$MW_JOBS"} "$@"
}

# build_preset PRESET [TARGET...]: configures build/PRESET with the configure preset PRESET
# (CMakePresets.json) unless it has been already, then builds it as ninja_in does.
build_preset() {
  local preset=$1
  shift
  [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
  ninja_in "build/$preset" "$@"
}
