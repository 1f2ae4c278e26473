#!/usr/bin/env bash
# Runs a command of another Debian release in this tree: scripts/in-root.sh ROOT BUILD COMMAND...
# runs COMMAND as root, chrooted into ROOT (a root made by scripts/debian-root.py, with what
# COMMAND needs installed), in the project's tree at the same path as here, with BUILD, a folder
# of this machine, as the tree's build/. So `scripts/in-root.sh R build/debian13 scripts/build.sh
# deb` builds build/debian13/deb with R's compiler and libraries, and the same relative paths
# name the same files inside as outside, under BUILD. The tree (and the git repository it
# belongs to, where that lies outside it) is seen read-only: only BUILD is written. COMMAND gets
# a clean environment (PATH, HOME, LANG, and MW_JOBS when set): nothing of this machine's, such
# as a compiler launcher that the root does not have.
#
# The mounts (the tree, BUILD, /proc) are made in a mount namespace of this command's own
# (unshare), so they are gone when it ends, however it ends, killed or failed, and this machine
# never sees them: no `rm -rf build` can reach the tree through a bind mount left behind.
. "$(dirname "$0")/lib.sh"
if [ "${1:-}" != --in-namespace ]; then
  [ $# -ge 3 ] || { echo "usage: scripts/in-root.sh ROOT BUILD COMMAND..." >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || fail "needs root (mount, chroot)"
  exec unshare --mount --propagation private -- "$0" --in-namespace "$@"
fi
shift
root=$(realpath "$1")
[ -f "$root/etc/mw-test-root" ] || fail "$root is not a root made by scripts/debian-root.py"
mkdir -p "$2" build
build=$(realpath "$2")
shift 2
tree=$PWD
mounts=()
# bind FROM TO [ro]: FROM seen at TO inside the root, read-only when asked.
bind() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts=("$2" "${mounts[@]}")
  [ "${3:-}" != ro ] || mount -o remount,bind,ro "$2"
}
# The namespace ends the mounts anyway; unmounting them first, innermost first, keeps the
# namespace's end quiet and says so if one is still in use.
trap 'for m in "${mounts[@]}"; do umount "$m" || true; done' EXIT
bind "$tree" "$root$tree" ro
bind "$build" "$root$tree/build"
# A worktree's .git names the repository's folder, which git inside must read for the revision
# that the build stamps into mw.
common=$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || common=
if [ -n "$common" ] && [[ "$common/" != "$tree/"* ]]; then
  bind "$common" "$root$common" ro
fi
mount -t proc proc "$root/proc"
mounts=("$root/proc" "${mounts[@]}")
env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8)
[ -z "${MW_JOBS:-}" ] || env+=(MW_JOBS="$MW_JOBS")
/usr/sbin/chroot "$root" /usr/bin/env -i "${env[@]}" /bin/bash -c 'cd "$1" && shift && "$@"' \
  in-root "$tree" "$@"
