#!/usr/bin/env bash
# Copies the project's source tree into DEST, without what builds leave in
# it. In a git checkout: the tracked files and the new ones not ignored, what
# a commit would hold. Without git, or in a tree that is no checkout of its
# own (a tarball, a Debian source package): every file but the build
# folders, the package build's leftovers and Python's caches.
# Usage: copy_tree.sh DEST
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir -p "$dest"
if command -v git >/dev/null 2>&1 &&
   [ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ]; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
    tar -xf - -C "$dest"
else
  (cd "$src" && tar -cf - --exclude-vcs --exclude='__pycache__' --exclude='*.pyc' --anchored \
     --exclude=./build --exclude='./build-*' --exclude='./obj-*' --exclude=./bench/results \
     --exclude=./debian/quorvane --exclude=./debian/quorvane-dbgsym --exclude=./debian/tmp \
     --exclude=./debian/.debhelper --exclude=./debian/files --exclude='./debian/*.substvars' \
     --exclude=./debian/debhelper-build-stamp .) | tar -xf - -C "$dest"
fi
