# SPDX-License-Identifier: MIT
# Cross-building for armel with Debian's cross compiler (g++-arm-linux-gnueabi):
#   cmake -S . -B build-armel --toolchain cmake/arm-linux-gnueabi.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
