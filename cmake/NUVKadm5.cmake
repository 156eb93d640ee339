# The MIT kadm5 libraries that the core loads at run time: the client
# library, and the server library for a core switched to local kadmin.
#
# The core opens them by the versioned name that the runtime packages
# install (libkadm5clnt_mit.so.<major>), which differs between Kerberos
# releases. The name is found here, when the build is configured: the
# unversioned development link is resolved to the real file and cut back to
# its major version; without the link the library directories are searched
# for the versioned names. Override with -DNUV_KADM5CLNT_LIBRARY=... and
# -DNUV_KADM5SRV_LIBRARY=... .

function(nuv_find_kadm5_library var name)
  if(${var})
    return()
  endif()
  set(found "")
  find_library(link NAMES ${name} NO_CACHE)
  if(link)
    file(REAL_PATH "${link}" real)
    if(real MATCHES "^(.*/lib${name}\\.so\\.[0-9]+)" AND EXISTS "${CMAKE_MATCH_1}")
      set(found "${CMAKE_MATCH_1}")
    endif()
  endif()
  if(NOT found)
    set(candidates "")
    foreach(dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib /lib/${CMAKE_LIBRARY_ARCHITECTURE})
      file(GLOB versioned "${dir}/lib${name}.so.[0-9]*")
      foreach(file IN LISTS versioned)
        if(file MATCHES "\\.so\\.[0-9]+$")
          list(APPEND candidates "${file}")
        endif()
      endforeach()
    endforeach()
    if(candidates)
      list(SORT candidates COMPARE NATURAL ORDER DESCENDING)
      list(GET candidates 0 found)
    endif()
  endif()
  if(NOT found)
    message(FATAL_ERROR "lib${name}.so.<major> not found: install the MIT kadm5 libraries (scripts/install-deps)")
  endif()
  set(${var} "${found}" CACHE FILEPATH "The ${name} library that the core loads at run time")
  message(STATUS "kadm5 library for the core: ${found}")
endfunction()

nuv_find_kadm5_library(NUV_KADM5CLNT_LIBRARY kadm5clnt_mit)
nuv_find_kadm5_library(NUV_KADM5SRV_LIBRARY kadm5srv_mit)
