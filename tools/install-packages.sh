#!/bin/sh
# Installs those of the named Debian packages that are not installed yet (the Makefile's targets
# call it with the packages they need). apt waits for a dpkg lock held by another apt, such as
# unattended upgrades on a fresh machine, instead of failing at once.
#
# The tests start their own nginx and tinyproxy on 127.0.0.1; the system services that come with
# these packages are not wanted. When this script installs one of them, its service is kept from
# starting during the installation and is disabled afterwards, so that no server listens on the
# machine's interfaces or starts at boot. A server that was installed before is left as it was.
set -eu

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
lock_wait="-o DPkg::Lock::Timeout=300"

missing=""
for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -n "$missing" ] || exit 0

# The system services of the servers about to be installed. Another flavour of nginx (nginx-full,
# nginx-extras) does as well for the tests: it is the user's server and stays as it is.
services=""
for package in $missing; do
    case "$package" in
    nginx-light)
        if [ -x /usr/sbin/nginx ]; then
            missing=$(echo "$missing" | sed 's/ nginx-light\b//')
        else
            services="$services nginx"
        fi
        ;;
    tinyproxy) services="$services tinyproxy" ;;
    esac
done
[ -n "$missing" ] || exit 0

# invoke-rc.d and deb-systemd-invoke ask /usr/sbin/policy-rc.d whether a package's scripts may
# start a service; 101 says no. One that is already there (as in many containers) is the
# machine's own and is kept.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ -n "$services" ] && [ ! -e "$policy" ]; then
    own_policy=yes
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\n# Written by dravelAgent'"'"'s tools/install-packages.sh while it installs; removed after.\nexit 101\n' |
        $sudo tee "$policy" > /dev/null
    $sudo chmod 755 "$policy"
fi

# A package named with an architecture (libssl-dev:arm64) needs that architecture known to dpkg,
# which the update below then fetches the lists of.
for package in $missing; do
    case "$package" in
    *:*)
        architecture=${package##*:}
        if [ "$architecture" != "$(dpkg --print-architecture)" ] &&
            ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
            echo "adding the $architecture architecture to dpkg"
            $sudo dpkg --add-architecture "$architecture"
        fi
        ;;
    esac
done

echo "installing:$missing"
# shellcheck disable=SC2086 # the lists are meant to split into words
$sudo apt-get $lock_wait update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get $lock_wait install -y -qq --no-install-recommends $missing

for service in $services; do
    echo "disabling the $service system service (the tests start their own on 127.0.0.1)"
    # The links that would start it at boot, for systemd and for a SysV init alike.
    if command -v deb-systemd-helper > /dev/null; then
        $sudo deb-systemd-helper disable "$service.service" > /dev/null 2>&1 || true
    fi
    if [ -x "/etc/init.d/$service" ]; then
        $sudo update-rc.d "$service" disable > /dev/null 2>&1 || true
    fi
    # And the running instance, in case a policy that was already there let it start.
    if [ -d /run/systemd/system ]; then
        $sudo systemctl disable --now "$service.service" > /dev/null 2>&1 || true
    elif [ -z "$own_policy" ] && [ -x "/etc/init.d/$service" ]; then
        $sudo "/etc/init.d/$service" stop > /dev/null 2>&1 || true
    fi
done
