# SPDX-License-Identifier: MIT
# Cross-building for s390x with Debian's cross compiler (g++-s390x-linux-gnu):
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
