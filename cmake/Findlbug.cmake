# Finds the lbug prefix that scripts/lbug.sh fills (one prefix per version).
set(_lbug_version 0.14.3)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_lbug_cache "$ENV{XDG_CACHE_HOME}/vostrek")
else()
  set(_lbug_cache "$ENV{HOME}/.cache/vostrek")
endif()
set(LBUG_PREFIX "${_lbug_cache}/lbug-${_lbug_version}" CACHE PATH "lbug install prefix")

find_path(LBUG_INCLUDE_DIR lbug.hpp PATHS "${LBUG_PREFIX}/include" NO_DEFAULT_PATH)
find_library(LBUG_LIBRARY NAMES lbug PATHS "${LBUG_PREFIX}/lib" NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(lbug REQUIRED_VARS LBUG_LIBRARY LBUG_INCLUDE_DIR
                                  VERSION_VAR _lbug_version)
if(lbug_FOUND AND NOT TARGET lbug::lbug)
  add_library(lbug::lbug SHARED IMPORTED)
  # The header is large and not ours: treat it as a system header.
  set_target_properties(lbug::lbug PROPERTIES
    IMPORTED_LOCATION "${LBUG_LIBRARY}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${LBUG_INCLUDE_DIR}"
    INTERFACE_INCLUDE_DIRECTORIES "${LBUG_INCLUDE_DIR}")
  get_filename_component(_lbug_libdir "${LBUG_LIBRARY}" DIRECTORY)
  set(LBUG_LIBRARY_DIR "${_lbug_libdir}" CACHE INTERNAL "")
  set_property(TARGET lbug::lbug APPEND PROPERTY INTERFACE_LINK_OPTIONS "LINKER:-rpath,${_lbug_libdir}")
endif()
