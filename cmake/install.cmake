# What `cmake --install` puts where, and the tarballs cpack makes of it. The
# Debian package (debian/) is built from the same installed tree.
include(GNUInstallDirs)

# Manual pages and the changelog are installed compressed, reproducibly:
# gzip -n leaves out the name and time.
function(place_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
place_gzip(${PROJECT_SOURCE_DIR}/doc/place.1 ${PROJECT_BINARY_DIR}/place.1.gz)
place_gzip(${PROJECT_SOURCE_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(compressed_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/place.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

install(TARGETS place_binary RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/place.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Distributions put completions in different places: packagers name theirs;
# empty means the default, under the prefix.
set(PLACE_BASH_COMPLETION_DIR "" CACHE STRING
    "Where the bash completion goes, relative to the prefix or absolute (empty: share/bash-completion/completions)")
set(PLACE_ZSH_COMPLETION_DIR "" CACHE STRING
    "Where the zsh completion goes, relative to the prefix or absolute (empty: share/zsh/vendor-completions under /usr, share/zsh/site-functions elsewhere)")
set(bash_completion_dir "${PLACE_BASH_COMPLETION_DIR}")
if(bash_completion_dir STREQUAL "")
  set(bash_completion_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
install(FILES completions/place.bash RENAME place DESTINATION ${bash_completion_dir})
# zsh looks in vendor-completions for the system's packages and in
# site-functions for local installs. Which one is decided by the prefix the
# install is made with (cmake --install --prefix included), not the one
# configured.
if(NOT PLACE_ZSH_COMPLETION_DIR STREQUAL "")
  install(FILES completions/_place DESTINATION ${PLACE_ZSH_COMPLETION_DIR})
else()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(place_zsh_completion_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    else()
      set(place_zsh_completion_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
    file(INSTALL DESTINATION \"\${place_zsh_completion_dir}\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/completions/_place\")
  ")
endif()
# The users' README, the licence in the machine-readable copyright format,
# and the changelog; the developers' README stays with the source.
install(FILES doc/README debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "TGZ")
set(CPACK_PACKAGE_NAME place)
set(CPACK_PACKAGE_VENDOR "the place developers")
if(NOT CPACK_PACKAGE_FILE_NAME)
  set(CPACK_PACKAGE_FILE_NAME place-${PROJECT_VERSION}-Linux)
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)
