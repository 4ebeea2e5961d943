# What `cmake --install` puts where, and the packages cpack makes of it.
include(GNUInstallDirs)

install(TARGETS place_binary RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/place.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/place.bash RENAME place
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completions/_place DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME place)
set(CPACK_PACKAGE_VENDOR "the place developers")
set(CPACK_PACKAGE_CONTACT "place developers <maintainers@users.noreply.c-seed-0d342ed4.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put files into place with a fixed mode, owner and group")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "place copies files to a path or into a directory, or creates directories\n"
  "with their missing parents, and gives every result a permission mode\n"
  "(octal or symbolic), an owner and a group; on request each copy is\n"
  "stripped. It is meant for the install step of build systems, which run\n"
  "it once per file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
