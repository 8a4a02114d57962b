# The packaged programs are hardened the way Debian's build flags harden a
# package: read-only relocations bound at start (full RELRO), a stack
# protector, and fortified libc calls. scripts/package.sh turns it on; the
# development and test builds keep their flags (and ccache's hits).
# Fortification needs the optimiser and stays out of the sanitizer and fuzzing
# builds, which bring their own checks.
option(KX507_HARDENING "Build with bind-now, RELRO, stack protector and fortify" OFF)
if(KX507_HARDENING)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  add_compile_options(-fstack-protector-strong)
  if(KX507_SANITIZE STREQUAL "" AND NOT KX507_BUILD_FUZZ)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endif()
