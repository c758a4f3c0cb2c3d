# Cross-building for 64-bit ARM on Debian (make package-arm64, make portable): Debian's cross
# compilers (g++-aarch64-linux-gnu) and its multiarch libraries (libcurl4-openssl-dev:arm64 and
# the rest), which live in /usr/lib/aarch64-linux-gnu beside the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The libraries and their .pc files of the arm64 packages, never the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The package is for Debian's arm64.
set(DRAVEL_DEB_ARCHITECTURE arm64 CACHE STRING "The Debian architecture of the package")
