# Warnings and sanitizers for our own targets only.
add_library(vostrek_options INTERFACE)
target_compile_options(vostrek_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 shows <expected> to clang only with the concepts level g++
  # reports; every source clang compiles includes it, the system's headers too.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
  # A precompiled header stamped with its build time would differ in every
  # build folder, and so would the hash of every source that includes it:
  # the compiler cache could never serve them.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()
if(VOSTREK_FUZZ)
  # Every library of ours is instrumented for libFuzzer and sanitized; a fuzz
  # target adds libFuzzer's main at its link.
  target_compile_options(vostrek_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
  target_link_options(vostrek_options INTERFACE -fsanitize=address,undefined)
elseif(CMAKE_BUILD_TYPE STREQUAL "Debug" AND VOSTREK_SANITIZE)
  target_compile_options(vostrek_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(vostrek_options INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Keep Debug builds quick to compile while still useful in gdb.
  target_compile_options(vostrek_options INTERFACE -Og -g1)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O2 reports std::string copies of short literals as out of
  # bounds, over-read or overflowing (GCC bug 105329), members of optional and
  # expected values as maybe uninitialized, and Asio's coroutine frames as
  # freed by a mismatched operator delete: the reports are about libstdc++'s
  # and Asio's own inlined code.
  target_compile_options(vostrek_options INTERFACE -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow
                         -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()
# The sanitized test binaries are large; lld links them several times faster
# than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VOSTREK_HAVE_LLD)
if(VOSTREK_HAVE_LLD)
  target_link_options(vostrek_options INTERFACE -fuse-ld=lld)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A sanitized batch allocates several GB in g++'s collected heap; starting
  # its collections at 1 GB instead of 128 MB saves about a tenth of the
  # compile time for a few hundred MB more per compiler.
  target_compile_options(vostrek_options INTERFACE --param=ggc-min-heapsize=1048576)
endif()
if(VOSTREK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source but the first is an included file to g++, which
  # then warns that a type of its anonymous namespace is used by another.
  target_compile_options(vostrek_options INTERFACE -Wno-subobject-linkage)
endif()
