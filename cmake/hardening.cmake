# SPDX-License-Identifier: MIT
# The hardening that the helper and the client are built with, each flag only
# where this compiler and linker take it: -fcf-protection exists for x86
# alone, -mbranch-protection (pointer authentication and BTI) for arm64
# alone, and GCC and clang refuse each for other targets, so that a flag list
# written for one architecture would stop the build on the others.
#   daemon_helper_hardening_compile_options: for target_compile_options
#   daemon_helper_hardening_link_options: for target_link_options
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(daemon_helper_hardening_compile_options)
set(daemon_helper_hardening_candidates -fstack-protector-strong -fstack-clash-protection -fcf-protection)
# clang takes -mbranch-protection on x86 too, and only warns that it is unused
# there: asked for on arm64 alone.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  list(APPEND daemon_helper_hardening_candidates -mbranch-protection=standard)
endif()
foreach(flag IN LISTS daemon_helper_hardening_candidates)
  string(MAKE_C_IDENTIFIER "DAEMON_HELPER_CXX_HAS${flag}" result)
  check_cxx_compiler_flag(${flag} ${result})
  if(${result})
    list(APPEND daemon_helper_hardening_compile_options ${flag})
  endif()
endforeach()
# Fortification asks for optimisation; a Debug build goes without it.
list(APPEND daemon_helper_hardening_compile_options
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)

set(daemon_helper_hardening_link_options)
foreach(flag IN ITEMS -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed -Wl,-O1)
  string(MAKE_C_IDENTIFIER "DAEMON_HELPER_LINKER_HAS${flag}" result)
  check_linker_flag(CXX ${flag} ${result})
  if(${result})
    list(APPEND daemon_helper_hardening_link_options ${flag})
  endif()
endforeach()
