# SPDX-License-Identifier: MIT
# Cross-building for mipsel with Debian's cross compiler (g++-mipsel-linux-gnu):
#   cmake -S . -B build-mipsel --toolchain cmake/mipsel-linux-gnu.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
