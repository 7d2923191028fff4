# What installs where (the README's Installing section lists the tree): the man pages, the
# completion, the library's headers, CMake package and pkg-config files, and the .deb. The
# programs' and libraries' own rules are beside them, in tool/ and encoder/. Nothing installed
# names the build tree or the prefix, so the tree works wherever it is moved.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/adp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/adp/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/adp)

# The CMake package. adp_flags reaches the libraries as $<BUILD_INTERFACE:...>, so the export
# carries no warning or sanitizer flags of ours into the consumer's build.
set(ADP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/adpcm)
install(EXPORT adpcmTargets NAMESPACE adpcm:: DESTINATION ${ADP_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/adpcmConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/adpcmConfig.cmake
                              INSTALL_DESTINATION ${ADP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/adpcmConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/adpcmConfig.cmake ${PROJECT_BINARY_DIR}/adpcmConfigVersion.cmake
        DESTINATION ${ADP_CMAKE_DIR})

# pkg-config files whose prefix is found from the file's own folder (${pcfiledir}).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "the pkg-config files need CMAKE_INSTALL_LIBDIR relative to the prefix, "
                      "not ${CMAKE_INSTALL_LIBDIR}")
endif()
file(RELATIVE_PATH ADP_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ADP_PC_UP "${ADP_PC_UP}")
# A static library leaves its own needs (threads) to the program that links it.
if(BUILD_SHARED_LIBS)
  set(ADP_PC_LIBS "")
  set(ADP_PC_LIBS_PRIVATE "-pthread")
else()
  set(ADP_PC_LIBS "-pthread")
  set(ADP_PC_LIBS_PRIVATE "")
endif()
function(adp_pkgconfig name requires description)
  set(ADP_PC_NAME ${name})
  set(ADP_PC_REQUIRES "${requires}")
  set(ADP_PC_DESCRIPTION "${description}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/adp.pc.in ${PROJECT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
adp_pkgconfig(adpcm "" "4-bit ADPCM coder and decoder for 16-bit PCM samples (C++20)")
adp_pkgconfig(adpsearch "adpcm" "searching 4-bit ADPCM coder: closer codes for the same decoder (C++20)")

# Man pages, with the project's version, compressed as Debian ships them (gzip is essential
# there; elsewhere they install as they are).
find_program(ADP_GZIP gzip)
set(ADP_MAN_PAGES "")
foreach(page adpenc.1 adptool.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  if(ADP_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                       COMMAND ${ADP_GZIP} -9 -n -k -f ${page}
                       WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
                       DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
                       VERBATIM)
    list(APPEND ADP_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page}.gz)
  else()
    list(APPEND ADP_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ADP_MAN_PAGES})
install(FILES ${ADP_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a command's completion on first use from a file named after it.
install(FILES ${PROJECT_SOURCE_DIR}/completion/adptool.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME adptool)

# `cpack -G DEB` in the build folder: one package with everything above, installed under /usr.
# Its Depends come from dpkg-shlibdeps, so they follow whatever the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adpenc)
set(CPACK_PACKAGE_CONTACT "adpenc developers <adpenc@localhost>"
    CACHE STRING "The maintainer named in the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "4-bit ADPCM coder for 16-bit PCM sound files")
set(CPACK_PACKAGE_DESCRIPTION
    "adpenc codes a 16-bit PCM sound file into the headerless 4-bit ADPCM\n"
    "stream that its player reads, exactly to the byte. adptool, its companion,\n"
    "decodes coded files to listen to them, checks sources for what adpenc\n"
    "assumes, measures the coding's SNR and codes with a searching coder.\n"
    "Also the coder library libadpcm (C++20) with its headers, CMake package\n"
    "and pkg-config files.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sox, ffmpeg, bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)
include(CPack)
