# Read by cpack for each generator. Without dpkg-shlibdeps CPack would still make .debs, with
# no Depends at all, and it needs `file` to find the programs that dpkg-shlibdeps reads: refuse
# instead. A package names its maintainer, whom only the builder knows.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(ADP_SHLIBDEPS dpkg-shlibdeps)
  find_program(ADP_FILE file)
  if(NOT ADP_SHLIBDEPS OR NOT ADP_FILE)
    message(FATAL_ERROR "the .debs' Depends come from dpkg-shlibdeps: install dpkg-dev and file")
  endif()
  if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  endif()
  if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
    message(FATAL_ERROR "the packages need a maintainer, as \"Name <address>\": configure with "
                        "-DADP_MAINTAINER=\"Name <address>\" (or with DEBFULLNAME and DEBEMAIL "
                        "set: cpack reads neither), or cpack -D CPACK_PACKAGE_CONTACT=..., "
                        "not \"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\"")
  endif()
  if(CPACK_ADP_SHARED)
    message(FATAL_ERROR "the packages hold the static coder libraries: make them from a build "
                        "with BUILD_SHARED_LIBS off")
  endif()
  # A build folder configured before the libraries moved to the multiarch folder keeps lib/.
  if(CPACK_ADP_MULTIARCH AND NOT CPACK_ADP_LIBDIR STREQUAL CPACK_ADP_MULTIARCH)
    message(FATAL_ERROR "the packages' libraries belong in /usr/${CPACK_ADP_MULTIARCH}, not "
                        "/usr/${CPACK_ADP_LIBDIR}: configure with "
                        "-DCMAKE_INSTALL_LIBDIR=${CPACK_ADP_MULTIARCH}, or in a new build folder")
  endif()
  if(NOT CPACK_ADP_GZIP)
    message(FATAL_ERROR "the packages' man pages and changelogs are compressed: install gzip")
  endif()
endif()
