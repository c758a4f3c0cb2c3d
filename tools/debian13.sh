#!/bin/sh
# Builds and tests the project on Debian 13 (trixie: GCC 14, libcurl 8) from a Debian 12 machine,
# in a chroot bootstrapped from Debian's archive, and installs there the package built here.
#
#   tools/debian13.sh prepare            make the chroot, or check that the kept one is current
#   tools/debian13.sh check [FILE...]    build everything in the chroot (Release, warnings as
#                                        errors) and run the suite; then for each FILE built on
#                                        this machine: a .deb is installed and `dravelAgent help`
#                                        run; the agent of a portable tarball (.tar.gz) runs the
#                                        suite again in place of the one built there
#
# The Makefile runs it (make debian13-prepare, make debian13) and names in DEBIAN13_PACKAGES what
# the chroot must hold.
#
# The chroot is kept between runs in DEBIAN13_ROOT, so that later runs on the same machine skip
# the bootstrap; it is made anew when the packages it must hold change, and it holds nothing of
# a run once the run is over (the sources, the build and the package are removed). Every mount a
# run makes lives in a mount namespace of its own, and every process it starts in a process
# namespace of its own: when the run ends, however it ends, nothing stays mounted or running.
# Needs root (chroot, mount), debootstrap and unshare (util-linux).
set -eu

root=${DEBIAN13_ROOT:-/var/cache/dravelagent/debian13}
mirror=${DEBIAN13_MIRROR:-http://deb.debian.org/debian}
suite=trixie
jobs=${JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)

# What building and the suite need there, from the Makefile (make debian13-prepare), whose lists
# say what every target installs; the fuzzers, the linters and lintian stay on this machine.
packages=${DEBIAN13_PACKAGES:-}
# The chroot is current when it was made from this suite, mirror and package list.
stamp_text=$(printf '%s\n' "$suite" "$mirror" $packages)

fail() {
    echo "debian13: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (it makes a chroot and mounts in it)"
[ -n "$packages" ] || fail "DEBIAN13_PACKAGES is empty: run make debian13-prepare or make debian13"

# Runs a shell script in the chroot ROOT, with /proc, /dev and /sys and a /tmp of its own, in new
# mount and process namespaces.
in_chroot() {  # ROOT SCRIPT
    unshare --mount --pid --fork --propagation private -- sh -eu -c '
        root=$1; shift
        # The root a mount of its own, as on a machine: a mount namespace that a test makes in
        # the chroot can then make its mounts private.
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mount -t tmpfs tmpfs "$root/tmp"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
            PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin /bin/sh -eu -c "$@"
    ' in_chroot "$@"
}

prepare() {
    if [ -f "$root/.dravelagent-stamp" ] && [ "$(cat "$root/.dravelagent-stamp")" = "$stamp_text" ]; then
        echo "debian13: the chroot in $root is current"
        return
    fi
    command -v debootstrap > /dev/null || fail "debootstrap is missing: apt-get install debootstrap"
    start=$(date +%s)
    # Made beside the kept one and put in its place only when whole, so that a run cut short
    # leaves no half-made chroot to be taken for a good one.
    rm -rf "$root.new"
    mkdir -p "$(dirname "$root")"
    echo "debian13: bootstrapping $suite from $mirror into $root.new"
    # debootstrap mounts /proc and /sys in the chroot while it works; in a mount namespace of
    # its own, a bootstrap that is cut short leaves no mount behind.
    unshare --mount --propagation private -- debootstrap --variant=minbase "$suite" "$root.new" "$mirror"
    cp /etc/resolv.conf "$root.new/etc/resolv.conf"
    # No service that a package brings is started in the chroot (the tests start their own
    # servers), and dpkg does not wait for the disk after every file of a throwaway system.
    printf '#!/bin/sh\nexit 101\n' > "$root.new/usr/sbin/policy-rc.d"
    chmod 755 "$root.new/usr/sbin/policy-rc.d"
    echo force-unsafe-io > "$root.new/etc/dpkg/dpkg.cfg.d/unsafe-io"
    in_chroot "$root.new" "apt-get -qq update && DEBIAN_FRONTEND=noninteractive apt-get -qq install -y --no-install-recommends $packages > /dev/null && apt-get clean"
    printf '%s\n' "$stamp_text" > "$root.new/.dravelagent-stamp"
    rm -rf "$root"
    mv "$root.new" "$root"
    echo "debian13: the chroot is ready, made in $(($(date +%s) - start)) s"
}

check() {
    [ -f "$root/.dravelagent-stamp" ] || fail "no chroot in $root: run tools/debian13.sh prepare"
    trap 'rm -rf "$root/src" "$root/package"' EXIT
    rm -rf "$root/src" "$root/package"
    mkdir -p "$root/src" "$root/package"
    # The sources as they are in this checkout: the files git tracks or would track.
    (cd "$here" && git ls-files -z --cached --others --exclude-standard |
        tar -c --null --no-recursion --ignore-failed-read -T - -f -) | tar -x -C "$root/src"
    for file in "$@"; do
        cp "$file" "$root/package/"
    done
    in_chroot "$root" '
        cd /src
        echo "debian13: $(. /etc/os-release && echo "$PRETTY_NAME"), $(g++ --version | head -n 1), libcurl $(pkg-config --modversion libcurl)"
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_WERROR=ON > /dev/null
        cmake --build build -j '"$jobs"' --target everything
        ctest --test-dir build -j '"$((jobs * 2))"' --output-on-failure --timeout 300
        for deb in /package/*.deb; do
            [ -e "$deb" ] || continue
            echo "debian13: installing $deb"
            # A run cut short may have left its package behind, which apt would take for this
            # one when the versions are the same.
            dpkg --purge dravelagent > /dev/null 2>&1 || true
            DEBIAN_FRONTEND=noninteractive apt-get -qq install -y --no-install-recommends "$deb" > /dev/null
            echo "debian13: $(command -v dravelAgent) help:"
            dravelAgent help > /tmp/help.txt
            head -n 3 /tmp/help.txt
            dpkg --purge dravelagent > /dev/null
        done
        for tarball in /package/*.tar.gz; do
            [ -e "$tarball" ] || continue
            # The built agent is what the end-to-end tests start; the portable one takes its
            # place, and the tests built here run against it.
            mkdir -p /tmp/portable
            tar -xzf "$tarball" -C /tmp/portable --strip-components 1
            echo "debian13: the suite with the portable agent of $(basename "$tarball")"
            cp /tmp/portable/dravelAgent build/dravelAgent
            ctest --test-dir build -j '"$((jobs * 2))"' --output-on-failure --timeout 300
        done
    '
    # The namespaces took their mounts and processes with them; this says so.
    if grep -q " $root/" /proc/mounts; then
        fail "a mount in $root outlived the run"
    fi
}

case "${1:-}" in
prepare) prepare ;;
check) shift; check "$@" ;;
*) fail "usage: tools/debian13.sh prepare | check [PACKAGE]" ;;
esac
