#!/bin/sh
# Lets this machine run arm64 programs: the kernel hands them to qemu-user (qemu-user-static)
# through binfmt_misc. On a machine with systemd or binfmt-support, installing qemu-user-static
# registers it already; elsewhere (a container, a CI runner without them) this mounts
# binfmt_misc when it is not mounted and registers Debian's own entry for qemu-aarch64
# (/usr/lib/binfmt.d/qemu-aarch64.conf), which needs root. An entry that is there is kept.
set -eu

binfmt=/proc/sys/fs/binfmt_misc
entry=/usr/lib/binfmt.d/qemu-aarch64.conf

fail() {
    echo "binfmt-arm64: $*" >&2
    exit 1
}

if [ ! -e "$binfmt/qemu-aarch64" ]; then
    [ "$(id -u)" -eq 0 ] || fail "arm64 programs are not handed to qemu yet, and that needs root"
    [ -f "$entry" ] || fail "$entry is missing: apt-get install qemu-user-static"
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" || fail "cannot mount binfmt_misc on $binfmt"
    fi
    grep -v '^#' "$entry" > "$binfmt/register" || fail "the kernel refused the qemu-aarch64 entry"
    echo "binfmt-arm64: arm64 programs now run through $(sed -n 's/^interpreter //p' "$binfmt/qemu-aarch64")"
fi
grep -q '^enabled' "$binfmt/qemu-aarch64" || fail "the qemu-aarch64 entry is disabled"
