# SPDX-License-Identifier: MIT
# Cross-building for armhf with Debian's cross compiler (g++-arm-linux-gnueabihf):
#   cmake -S . -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
