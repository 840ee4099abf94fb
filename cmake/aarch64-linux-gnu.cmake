# SPDX-License-Identifier: MIT
# Cross build for the player device (64-bit ARM, Linux) with Debian's
# g++-aarch64-linux-gnu and the arm64 multiarch libraries in
# /usr/lib/aarch64-linux-gnu (scripts/install-deps installs both).
#
# The result is one statically linked executable: the device has no package
# manager to supply matching shared libraries, and qemu-user runs static
# threaded binaries reliably where dynamic ones have been seen to hang.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# or simply scripts/build-device.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages come from the arm64 multiarch directories, never the
# host's; programs (pkg-config, qemu) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Find only static archives (libutf8proc.a, not the .so beside it). CMake's
# platform files reset the suffixes after reading this file, so the setting
# is repeated in a rules override, which is read after them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/static-libraries.cmake)

# pkg-config must see the arm64 .pc files only. The toolchain file is read on
# every configure run, so the environment is in place for each.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest and gtest_discover_tests run the test binary through this; there is
# no binfmt registration to do it for them.
find_program(VELLARO_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLARO_QEMU_AARCH64})
