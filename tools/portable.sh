#!/bin/sh
# The portable build: one agent binary for any glibc Linux, whose only dynamic dependencies are
# glibc's (libc, libm, the loader), in a tarball with its manual page, completion, licence and
# a README.
#
#   tools/portable.sh curl ARCH       build the static libcurl for ARCH (x86_64 or aarch64), or
#                                     find it in the cache; prints its prefix on the last line
#   tools/portable.sh tarball ARCH    build the agent and make
#                                     build/dravelAgent-VERSION-linux-ARCH.tar.gz
#   tools/portable.sh check           build everything portable for x86_64 and run the suite
#                                     with the agent in a mount namespace where the library
#                                     folder holds glibc's files only (needs root)
#
# libcurl comes from Debian's own curl source package, of the release this machine runs (so it
# carries Debian's security fixes), fetched with apt-get source through a source list and lists
# folder of its own: the machine's apt configuration is left as it is. It is built with what the
# agent uses only (HTTP/1.1, HTTP/2 through nghttp2, TLS through OpenSSL, zlib, proxies) and no
# certificate places of its own (the agent hands it the roots it found), as a static library,
# and kept in PORTABLE_CACHE under its source version, architecture and configuration.
# The Makefile runs it (make portable, make portable-check) after installing what it needs.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
cache=${PORTABLE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dravelagent/portable}
mirror=${PORTABLE_MIRROR:-http://deb.debian.org/debian}
security_mirror=${PORTABLE_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
out=${PORTABLE_OUT:-$here/build}

fail() {
    echo "portable: $*" >&2
    exit 1
}

# What the agent uses of libcurl, and nothing else: every other protocol, the directory and
# authentication libraries, and the certificate places built in are left out.
curl_configuration="--disable-shared --enable-static --with-pic --disable-dependency-tracking
    --with-openssl --with-nghttp2 --with-zlib --enable-threaded-resolver --enable-proxy
    --without-ca-bundle --without-ca-path --without-ca-fallback
    --disable-ldap --disable-ldaps --without-gssapi --without-libpsl --without-librtmp
    --without-libidn2 --without-brotli --without-zstd --without-libssh2 --without-libssh
    --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
    --disable-dict --disable-file --disable-ftp --disable-gopher --disable-imap --disable-mqtt
    --disable-pop3 --disable-rtsp --disable-smb --disable-smtp --disable-telnet --disable-tftp
    --disable-ntlm --disable-unix-sockets --disable-alt-svc --disable-hsts --disable-cookies
    --disable-netrc --disable-manual --disable-docs"

set_arch() {  # ARCH
    arch=$1
    case "$arch" in
    x86_64)
        triplet=x86_64-linux-gnu
        debian_arch=amd64
        tool_prefix=""
        toolchain=""
        ;;
    aarch64)
        triplet=aarch64-linux-gnu
        debian_arch=arm64
        tool_prefix=aarch64-linux-gnu-
        toolchain="-DCMAKE_TOOLCHAIN_FILE=$here/cmake/aarch64-linux-gnu.cmake"
        ;;
    *) fail "unknown architecture '$arch' (x86_64 or aarch64)" ;;
    esac
}

# apt with a source list, lists and cache of its own under the cache folder.
private_apt() {  # COMMAND ARGS...
    command=$1
    shift
    "$command" -o Dir::Etc::SourceList="$cache/apt/sources.list" \
        -o Dir::Etc::SourceParts="$cache/apt/sources.list.d" \
        -o Dir::Etc::PreferencesParts="$cache/apt/preferences.d" \
        -o Dir::State::Lists="$cache/apt/lists" -o Dir::Cache="$cache/apt/cache" \
        -o Acquire::Languages=none -o APT::Sandbox::User=root "$@"
}

# Builds libcurl for $arch unless the cache holds it; sets $curl_prefix and $curl_version.
build_curl() {
    mkdir -p "$cache/apt/sources.list.d" "$cache/apt/preferences.d" "$cache/apt/lists/partial" \
        "$cache/apt/cache/archives/partial"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "deb-src [signed-by=$keyring] $mirror $release main"
        echo "deb-src [signed-by=$keyring] $mirror $release-updates main"
        echo "deb-src [signed-by=$keyring] $security_mirror $release-security main"
    } > "$cache/apt/sources.list"
    private_apt apt-get -qq update
    # The version apt would fetch: the newest of the release, security updates included.
    dsc=$(private_apt apt-get source --print-uris curl | sed -n "s/^'[^']*' \(curl_[^ ]*\.dsc\) .*/\1/p")
    curl_version=${dsc#curl_}
    curl_version=${curl_version%.dsc}
    [ -n "$curl_version" ] || fail "no curl source package in $release"
    configuration_key=$(printf '%s\n' "$curl_configuration" | tr -s ' \n' ' ' | sha256sum | cut -c1-12)
    curl_prefix="$cache/curl-$curl_version-$triplet-$configuration_key"
    if [ -f "$curl_prefix/lib/libcurl.a" ]; then
        echo "portable: libcurl $curl_version for $arch from the cache ($curl_prefix)"
        return
    fi
    start=$(date +%s)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && private_apt apt-get source -qq "curl=$curl_version" > /dev/null)
    source_dir=$(ls -d "$work"/curl-*/)
    # The OpenSSL flavour as Debian builds it: without the last two patches of the series, which
    # rename the library for the GnuTLS and NSS flavours; then the build files made again, as
    # Debian's rules do.
    (cd "$source_dir" &&
        patch -R -s -p1 < debian/patches/99_nss.patch &&
        patch -R -s -p1 < debian/patches/90_gnutls.patch &&
        autoreconf -fi > /dev/null 2>&1)
    mkdir -p "$work/build"
    host=""
    [ -z "$tool_prefix" ] || host="--host=$triplet"
    # shellcheck disable=SC2086 # the configuration is a list of words
    (cd "$work/build" &&
        "$source_dir/configure" $host --prefix="$curl_prefix.new" $curl_configuration \
            > "$work/configure.log" 2>&1) ||
        { tail -n 30 "$work/configure.log"; fail "configuring curl failed"; }
    make -C "$work/build/lib" -j "$jobs" > "$work/make.log" 2>&1 ||
        { tail -n 30 "$work/make.log"; fail "building libcurl failed"; }
    rm -rf "$curl_prefix.new"
    make -C "$work/build/lib" install > /dev/null
    make -C "$work/build/include" install > /dev/null
    make -C "$work/build" install-pkgconfigDATA > /dev/null
    # The prefix named in the .pc file is the final one.
    sed -i "s|$curl_prefix.new|$curl_prefix|g" "$curl_prefix.new/lib/pkgconfig/libcurl.pc"
    grep '^  Protocols:\|^  Features:' "$work/configure.log" | sed 's/^ */portable: libcurl /'
    rm -rf "$curl_prefix"
    mv "$curl_prefix.new" "$curl_prefix"
    rm -rf "$work"
    trap - EXIT
    echo "portable: libcurl $curl_version for $arch built in $(($(date +%s) - start)) s"
}

# The highest GLIBC_ version among the symbols the binary takes from glibc.
oldest_glibc() {  # BINARY
    readelf -W -V "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -u -V | tail -n 1
}

# The libraries the binary names (DT_NEEDED).
needed() {  # BINARY
    readelf -W -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# Fails unless the binary needs glibc's libraries only.
check_needed() {  # BINARY
    others=$(needed "$1" | grep -v -x -E 'libc\.so\.6|libm\.so\.6|ld-linux-(x86-64\.so\.2|aarch64\.so\.1)' || true)
    [ -z "$others" ] || fail "$1 needs more than glibc: $others"
}

configure_portable() {  # BUILD_FOLDER CMAKE_ARGS...
    folder=$1
    shift
    cmake -S "$here" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRAVEL_WERROR=ON \
        -DDRAVEL_PORTABLE=ON -DDRAVEL_PORTABLE_CURL="$curl_prefix" $toolchain "$@" > /dev/null
}

tarball() {
    build_curl
    folder="$here/build-portable-$arch"
    configure_portable "$folder"
    cmake --build "$folder" -j "$jobs" --target dravelAgent manual_page
    version=$(sed -n 's/^project(dravelAgent VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
    name="dravelAgent-$version-linux-$arch"
    stage="$folder/$name"
    rm -rf "$stage"
    mkdir -p "$stage"
    "${tool_prefix}strip" -o "$stage/dravelAgent" "$folder/dravelAgent"
    check_needed "$stage/dravelAgent"
    glibc=$(oldest_glibc "$stage/dravelAgent")
    cp "$folder/doc/dravelAgent.1" "$stage/dravelAgent.1"
    cp "$here/completion/dravelAgent.bash" "$stage/dravelAgent.bash"
    cp "$here/LICENSE" "$stage/LICENSE"
    openssl_version=$(dpkg-query -W -f '${Version}' "libssl-dev:$debian_arch")
    nghttp2_version=$(dpkg-query -W -f '${Version}' "libnghttp2-dev:$debian_arch")
    zlib_version=$(dpkg-query -W -f '${Version}' "zlib1g-dev:$debian_arch")
    cat > "$stage/README" <<EOF
dravelAgent $version for Linux on $arch, portable build

dravelAgent signs in at an OpenID Connect identity server and uploads JUnit
test results to the quillmoor test-management service.

Needs: glibc $glibc or newer (the highest GLIBC_ symbol version the binary
uses), on any Linux distribution. Nothing else: libcurl, OpenSSL, nghttp2,
zlib and the C++ runtime are inside the binary.

Install:
  install -m 755 dravelAgent /usr/local/bin/dravelAgent
  install -m 644 dravelAgent.1 /usr/local/share/man/man1/dravelAgent.1
  install -m 644 dravelAgent.bash \\
    /usr/local/share/bash-completion/completions/dravelAgent

Root certificates: the agent trusts those that Go programs trust on Linux:
the first of the usual bundle files that exists (Debian, Ubuntu, Fedora,
RHEL, CentOS, openSUSE, Alpine and others), and every certificate in
/etc/ssl/certs and /etc/pki/tls/certs. SSL_CERT_FILE names another bundle,
and SSL_CERT_DIR other folders (separated by ":").

Security fixes: this build carries its own libcurl and OpenSSL. A fix to
either reaches it only with a new build of dravelAgent; the Debian and
Ubuntu packages use the system's libraries instead.

Built on Debian $release with:
  libcurl  $curl_version (Debian's source package, HTTP and HTTPS only)
  OpenSSL  $openssl_version
  nghttp2  $nghttp2_version
  zlib     $zlib_version

Licence: Apache License 2.0 (LICENSE).
EOF
    mkdir -p "$out"
    tar -C "$folder" --owner=0 --group=0 --numeric-owner --sort=name -czf "$out/$name.tar.gz" "$name"
    echo "portable: $out/$name.tar.gz"
    echo "portable: $(wc -c < "$stage/dravelAgent") bytes; needs $(needed "$stage/dravelAgent" | tr '\n' ' ')(glibc $glibc or newer)"
}

check() {
    [ "$(id -u)" -eq 0 ] || fail "check needs root (a mount namespace for the agent)"
    set_arch x86_64
    build_curl
    folder="$here/build-portable-$arch"
    launcher="$folder/glibc-only/dravelAgent"
    mkdir -p "$folder/glibc-only"
    # The files of Debian's glibc package in the library folder; all else is hidden.
    library_dir=/usr/lib/$triplet
    keep=""
    for name in $(dpkg -L "libc6:$debian_arch" | sed -n "s|^\(/usr\)\{0,1\}/lib/$triplet/\([^/]*\)$|\2|p"); do
        [ -d "$library_dir/$name" ] || keep="$keep$name:"
    done
    gcc -static -O2 -Wall -Wextra -Werror -o "$launcher" "$here/tools/glibc_only.c" \
        -DPROGRAM="\"$folder/dravelAgent\"" -DLIBRARY_DIR="\"$library_dir\"" -DKEEP="\"$keep\""
    # The end-to-end tests start the agent through the launcher.
    configure_portable "$folder" -DDRAVEL_TESTS_AGENT="$launcher"
    cmake --build "$folder" -j "$jobs" --target everything
    check_needed "$folder/dravelAgent"
    echo "portable: $folder/dravelAgent needs $(needed "$folder/dravelAgent" | tr '\n' ' ')"
    # The namespace is as said: the agent runs there, the package's build of it cannot.
    "$launcher" help > /dev/null
    if [ -x "$here/build/dravelAgent" ] && needed "$here/build/dravelAgent" | grep -q libcurl; then
        gcc -static -O2 -o "$folder/glibc-only/system-agent" "$here/tools/glibc_only.c" \
            -DPROGRAM="\"$here/build/dravelAgent\"" -DLIBRARY_DIR="\"$library_dir\"" -DKEEP="\"$keep\""
        if "$folder/glibc-only/system-agent" help > /dev/null 2>&1; then
            fail "the agent linked to the system's libcurl ran where libcurl should be absent"
        fi
        echo "portable: the agent of the Debian build does not start there, as it should not"
    fi
    ctest --test-dir "$folder" -j "$((jobs * 2))" --output-on-failure --timeout 300
}

case "${1:-}" in
curl) set_arch "${2:-x86_64}"; build_curl; echo "$curl_prefix" ;;
tarball) set_arch "${2:-x86_64}"; tarball ;;
check) check ;;
*) fail "usage: tools/portable.sh curl ARCH | tarball ARCH | check" ;;
esac
