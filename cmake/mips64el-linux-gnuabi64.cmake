# SPDX-License-Identifier: MIT
# Cross-building for mips64el with Debian's cross compiler (g++-mips64el-linux-gnuabi64):
#   cmake -S . -B build-mips64el --toolchain cmake/mips64el-linux-gnuabi64.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(CMAKE_C_COMPILER mips64el-linux-gnuabi64-gcc)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mips64el-linux-gnuabi64)
