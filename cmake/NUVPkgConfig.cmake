find_package(PkgConfig REQUIRED)

# pkg_check_modules, with the same result on every configure. FindPkgConfig
# moves a package's "-isystem DIR" flags from its compile options to its
# include directories only on the configure that first checks the package;
# later configures read its cache, where they are still options. Every
# object's command line would then change once, and the second configure of
# a build tree would rebuild it whole. The variables and the imported target
# are given the first configure's form each time.
macro(nuv_pkg_check_modules prefix)
  pkg_check_modules(${prefix} ${ARGN})
  nuv_pkg_isystem_as_includes(${prefix})
endmacro()

function(nuv_pkg_isystem_as_includes prefix)
  if(NOT "${${prefix}_CFLAGS_OTHER}" MATCHES "-isystem")
    return()
  endif()
  set(includes ${${prefix}_INCLUDE_DIRS})
  set(options)
  set(next_is_dir FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS_OTHER)
    if(next_is_dir)
      list(APPEND includes "${flag}")
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  set(${prefix}_INCLUDE_DIRS "${includes}" PARENT_SCOPE)
  set(${prefix}_CFLAGS_OTHER "${options}" PARENT_SCOPE)
  if(TARGET PkgConfig::${prefix})
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${includes}")
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_COMPILE_OPTIONS "${options}")
  endif()
endfunction()
