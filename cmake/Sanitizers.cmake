if(KX507_SANITIZE STREQUAL "address")
  # No vptr check: the runtime probes memory through a pipe, so in tests that
  # use up every descriptor on purpose it reports every virtual call as an
  # object with an invalid vptr.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
elseif(KX507_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KX507_TSAN=1)
elseif(NOT KX507_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KX507_SANITIZE must be empty, 'address' or 'thread'")
endif()
