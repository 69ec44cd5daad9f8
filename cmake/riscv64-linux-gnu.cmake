# SPDX-License-Identifier: MIT
# Cross-building for riscv64 with Debian's cross compiler (g++-riscv64-linux-gnu):
#   cmake -S . -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_C_COMPILER riscv64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER riscv64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE riscv64-linux-gnu)
