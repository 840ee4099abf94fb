# SPDX-License-Identifier: MIT
# Read after CMake's platform files (see aarch64-linux-gnu.cmake): every
# find_library of a static build takes archives only.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
