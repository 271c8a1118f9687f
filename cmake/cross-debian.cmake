# The part of every cross toolchain file that is the same for each Debian
# architecture. The including file sets CMAKE_SYSTEM_PROCESSOR,
# VASKEL_TRIPLET (the GNU triplet, which is also Debian's multiarch folder
# name) and VASKEL_QEMU (the qemu-user program that runs the target's
# binaries on the build machine).

set(CMAKE_C_COMPILER ${VASKEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VASKEL_TRIPLET}-g++)
# Debian keeps each architecture's libraries in /usr/lib/TRIPLET, beside the
# build machine's own; CMake's searches look there for the target.
set(CMAKE_LIBRARY_ARCHITECTURE ${VASKEL_TRIPLET})

# VASKEL_SYSROOT: a folder holding development packages of the target that
# cannot be installed beside the build machine's own (their headers share
# paths), unpacked with dpkg-deb -x and their .pc files' prefix moved into
# the folder. pkg-config reads the target's .pc files only, there and in
# the multiarch folder.
set(VASKEL_SYSROOT "" CACHE PATH "Unpacked development packages of the target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VASKEL_SYSROOT VASKEL_TRIPLET)
set(pkgconfig_dirs /usr/lib/${VASKEL_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(VASKEL_SYSROOT)
  list(PREPEND pkgconfig_dirs ${VASKEL_SYSROOT}/usr/lib/${VASKEL_TRIPLET}/pkgconfig)
  list(APPEND CMAKE_PREFIX_PATH ${VASKEL_SYSROOT}/usr)
endif()
string(REPLACE ";" ":" pkgconfig_dirs "${pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkgconfig_dirs}")
unset(ENV{PKG_CONFIG_PATH})

# ctest and gtest_discover_tests run the target's programs through qemu,
# with the cross toolchain's loader (-L) and its own C and C++ libraries
# first. A libc6:TARGET installed by multiarch is usually of another Debian
# revision than the cross toolchain's loader; mixed, the two hang the
# first thread a program starts.
find_program(VASKEL_QEMU_PROGRAM NAMES ${VASKEL_QEMU} ${VASKEL_QEMU}-static)
if(VASKEL_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VASKEL_QEMU_PROGRAM} -L /usr/${VASKEL_TRIPLET}
      -E LD_LIBRARY_PATH=/usr/${VASKEL_TRIPLET}/lib)
endif()
