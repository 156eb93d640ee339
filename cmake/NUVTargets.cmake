# Build conventions shared by every deliverable of the project.

add_compile_options(-Wall -Wextra)

# LLVM's linker where it is there: it links the same programs, and links are
# a good part of the build (every test is a program of its own).
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld NUV_HAVE_LLD)
if(NUV_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(NUV_SANITIZE)
  # A sanitizer report must fail the test run, so recovery is off.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Its reports name files and lines, which line tables give: the full
  # debugging information would cost most of the tree's build and size.
  add_compile_options($<$<CONFIG:Debug>:-g1>)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Where translated catalogues are installed; the library binds its text domain here.
set(NUV_LOCALEDIR "${CMAKE_INSTALL_FULL_LOCALEDIR}")

# Every deliverable translates its texts in a text domain of its own.
function(nuv_text_domain target domain)
  target_compile_definitions(${target} PRIVATE NUV_TEXT_DOMAIN="${domain}")
endfunction()

# A module that the core loads exports its entry points only (see the
# version script).
function(nuv_module_exports target)
  set(map ${PROJECT_SOURCE_DIR}/cmake/nuv-module.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# nuv_install_program(<target> BIN|SBIN)
# Installs a program to the prefix's bin or sbin directory. It finds
# libnuv-core by a run path relative to itself: `cmake --install --prefix`
# may name another prefix than the build's, and the programs start from
# either.
function(nuv_install_program target kind)
  file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_FULL_${kind}DIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_${kind}DIR})
endfunction()
