# SPDX-License-Identifier: MIT
# Cross-building for ppc64el with Debian's cross compiler (g++-powerpc64le-linux-gnu):
#   cmake -S . -B build-ppc64el --toolchain cmake/powerpc64le-linux-gnu.cmake -DBUILD_TESTING=OFF
# scripts/test builds the helper so and checks its seccomp table under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64le-linux-gnu)
