# The distribution's hardening for every target: what dpkg-buildflags gives on Debian 12 with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack protector, fortified libc calls, format checks,
# read-only relocations bound at start; PIE is the compiler's default there), and control-flow
# protection. The tests' sanitizer build carries it too, so they run what users get and the package
# test can check the flags on what CI builds.
option(KELVO_HARDENING "Build with the distribution's hardening flags" ON)
if(KELVO_HARDENING)
  include(CheckCXXCompilerFlag)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  check_cxx_compiler_flag(-fcf-protection KELVO_HAVE_CF_PROTECTION)
  if(KELVO_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  # The fortified calls need the optimiser; a level a packager put in the flags stays theirs.
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
