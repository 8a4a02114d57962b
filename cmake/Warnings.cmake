# Applied per target so that third-party code is not affected.
function(kx507_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(KX507_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
