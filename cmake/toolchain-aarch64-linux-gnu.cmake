# Cross build for 64-bit Arm Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and its multiarch libraries; scripts/cross uses it:
#   cmake -S . -B build-cross-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake \
#     -DVASKEL_SYSROOT=/path/to/unpacked/arm64/packages
# Another architecture takes a copy of this file with its own GNU triplet and
# qemu program (docs/porting.md).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VASKEL_TRIPLET aarch64-linux-gnu)
set(VASKEL_QEMU qemu-aarch64-static)

include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
