# Warnings and sanitizers for our own targets only.
add_library(vostrek_options INTERFACE)
target_compile_options(vostrek_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND VOSTREK_SANITIZE)
  target_compile_options(vostrek_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(vostrek_options INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Keep Debug builds quick to compile while still useful in gdb.
  target_compile_options(vostrek_options INTERFACE -Og -g1)
endif()
