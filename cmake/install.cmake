# What installs where (docs/install.md lists the tree): the man pages, the completion, the
# library's headers, CMake package and pkg-config files, and the .debs. The programs' and
# libraries' own rules are beside them, in tool/ and encoder/. Nothing installed names the
# build tree or the prefix, so the tree works wherever it is moved.
#
# Each file belongs to one of these components, which `cpack -G DEB` makes into a package each:
#   adpenc         the encoder alone, needing nothing but the C and C++ runtimes
#   adptool        the companion, with libsndfile and libsoxr
#   libadpcm-dev   the coder library: headers, static libraries, CMake package, pkg-config files
#   python3-adpcm  the Python module (ADP_BUILD_PYTHON; its rules are in python/)
include(CMakePackageConfigHelpers)
# Without the programs (ADP_BUILD_TOOLS=OFF) only the library installs, and cpack makes only its
# package.
if(ADP_BUILD_TOOLS)
  set(ADP_COMPONENTS adpenc adptool libadpcm-dev)
else()
  set(ADP_COMPONENTS libadpcm-dev)
endif()
if(ADP_BUILD_PYTHON)
  list(APPEND ADP_COMPONENTS python3-adpcm)
endif()

# The headers: the sources' and the generated ones (the version header and any other the build
# writes into include/adp).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/adp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT libadpcm-dev FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_BINARY_DIR}/include/adp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT libadpcm-dev FILES_MATCHING PATTERN "*.h")

# The CMake package. adp_flags reaches the libraries as $<BUILD_INTERFACE:...>, so the export
# carries no warning, sanitizer or hardening flags of ours into the consumer's build.
set(ADP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/adpcm)
install(EXPORT adpcmTargets NAMESPACE adpcm:: DESTINATION ${ADP_CMAKE_DIR}
        COMPONENT libadpcm-dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/adpcmConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/adpcmConfig.cmake
                              INSTALL_DESTINATION ${ADP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/adpcmConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/adpcmConfig.cmake ${PROJECT_BINARY_DIR}/adpcmConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/AdpSounds.cmake
        DESTINATION ${ADP_CMAKE_DIR} COMPONENT libadpcm-dev)

# pkg-config files. Installed under /usr they name /usr itself, as the system's own do: then
# pkg-config drops -I/usr/include and the multiarch -L as system folders, and a tree unpacked
# elsewhere is read through PKG_CONFIG_SYSROOT_DIR. Under any other prefix the prefix is found
# from the file's own folder (${pcfiledir}, which pkg-config escapes itself where it has spaces),
# so that tree can be moved. The choice is made at install time, when the prefix is known.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "the pkg-config files need CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "relative to the prefix, not ${CMAKE_INSTALL_LIBDIR}, ${CMAKE_INSTALL_INCLUDEDIR}")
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
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
    set(adp_pc_kind usr)
  else()
    set(adp_pc_kind relocatable)
  endif()]] COMPONENT libadpcm-dev)
function(adp_pkgconfig name requires description)
  set(ADP_PC_NAME ${name})
  set(ADP_PC_REQUIRES "${requires}")
  set(ADP_PC_DESCRIPTION "${description}")
  foreach(kind usr relocatable)
    if(kind STREQUAL "usr")
      set(ADP_PC_PREFIX /usr)
    else()
      set(ADP_PC_PREFIX "\${pcfiledir}/${ADP_PC_UP}")
    endif()
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/adp.pc.in
                   ${PROJECT_BINARY_DIR}/pkgconfig/${kind}/${name}.pc @ONLY)
  endforeach()
  install(CODE "file(INSTALL \"${PROJECT_BINARY_DIR}/pkgconfig/\${adp_pc_kind}/${name}.pc\"
                     DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
                     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)"
          COMPONENT libadpcm-dev)
endfunction()
adp_pkgconfig(adpcm "" "4-bit ADPCM coder and decoder for 16-bit PCM samples (C++20)")
adp_pkgconfig(adpsearch "adpcm" "searching 4-bit ADPCM coder: closer codes for the same decoder (C++20)")

if(ADP_BUILD_TOOLS)
  # Man pages, with the project's version, compressed as Debian ships them (gzip is essential
  # there; elsewhere they install as they are).
  find_program(ADP_GZIP gzip)
  foreach(program adpenc adptool)
    set(page ${program}.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
    if(ADP_GZIP)
      add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                         COMMAND ${ADP_GZIP} -9 -n -k -f ${page}
                         WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
                         DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
                         VERBATIM)
      set(page ${page}.gz)
    endif()
    list(APPEND ADP_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${page})
    install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${program})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ADP_MAN_PAGES})

  # bash-completion loads a command's completion on first use from a file named after it.
  install(FILES ${PROJECT_SOURCE_DIR}/completion/adptool.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME adptool
          COMPONENT adptool)
endif()

# The programs and the libraries' objects carry the compilers' notes in .comment, which a
# stripped install (install/strip, cpack) has no use for.
find_program(ADP_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
function(adp_drop_comment component file)
  if(ADP_OBJCOPY)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                    execute_process(COMMAND \"${ADP_OBJCOPY}\" --remove-section=.comment
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                                    COMMAND_ERROR_IS_FATAL ANY)
                  endif()"
            COMPONENT ${component})
  endif()
endfunction()
if(ADP_BUILD_TOOLS)
  adp_drop_comment(adpenc ${CMAKE_INSTALL_BINDIR}/adpenc)
  adp_drop_comment(adptool ${CMAKE_INSTALL_BINDIR}/adptool)
endif()
if(NOT BUILD_SHARED_LIBS)
  foreach(library adpcm adpsearch)
    adp_drop_comment(libadpcm-dev ${CMAKE_INSTALL_LIBDIR}/lib${library}.a)
  endforeach()
endif()

# The copyright file of each package, in Debian's machine-readable form.
foreach(package IN LISTS ADP_COMPONENTS)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${package})
endforeach()

# `cpack -G DEB` in any build folder: the three packages, installed under /usr. Their Depends
# come from dpkg-shlibdeps, so they follow whatever the programs link. The maintainer is the
# builder's to name: -DADP_MAINTAINER="Name <address>", or DEBFULLNAME and DEBEMAIL (as dch
# takes them, when both are set), read whenever cmake configures while ADP_MAINTAINER is
# still empty, and kept from then on; cpack itself reads neither and refuses without one.
set(ADP_MAINTAINER "" CACHE STRING "The packages' maintainer, as \"Name <address>\"")
if(ADP_MAINTAINER STREQUAL "" AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(ADP_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>"
      CACHE STRING "The packages' maintainer, as \"Name <address>\"" FORCE)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adpenc)
set(CPACK_DEBIAN_PACKAGE_SOURCE adpenc)
set(CPACK_PACKAGE_CONTACT "${ADP_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${ADP_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The packaging comes with the sources, so by default the packages are native: their version is
# the project's, and their changelog is changelog.gz. Whoever packages a release apart from
# the sources gives it a Debian revision (-DADP_DEBIAN_REVISION=1: version 1.0.0-1, and the
# changelog becomes changelog.Debian.gz, as Debian names both).
set(ADP_DEBIAN_REVISION "" CACHE STRING "The packages' Debian revision (empty: native packages)")
if(ADP_DEBIAN_REVISION STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_ADP_CHANGELOG changelog)
elseif(ADP_DEBIAN_REVISION MATCHES "^[A-Za-z0-9.+~]+$")
  # CPACK_DEBIAN_PACKAGE_RELEASE would take a revision of 0 for none.
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION}-${ADP_DEBIAN_REVISION})
  set(CPACK_ADP_CHANGELOG changelog.Debian)
else()
  message(FATAL_ERROR "ADP_DEBIAN_REVISION: \"${ADP_DEBIAN_REVISION}\" is no Debian revision")
endif()

set(CPACK_DEBIAN_ADPENC_PACKAGE_NAME adpenc)
set(CPACK_DEBIAN_ADPENC_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_ADPENC_PACKAGE_SUGGESTS adptool)
set(CPACK_DEBIAN_ADPENC_DESCRIPTION
    "4-bit ADPCM coder for 16-bit PCM sound files\n"
    "adpenc codes a 16-bit PCM sound file into the headerless 4-bit ADPCM\n"
    "stream that its player reads, exactly to the byte. It needs nothing but\n"
    "the C and C++ runtimes.")
set(CPACK_DEBIAN_ADPTOOL_PACKAGE_NAME adptool)
set(CPACK_DEBIAN_ADPTOOL_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_ADPTOOL_PACKAGE_SUGGESTS "adpenc, sox, ffmpeg, bash-completion")
set(CPACK_DEBIAN_ADPTOOL_DESCRIPTION
    "companion to adpenc: decode, check, compare and search-code\n"
    "adptool decodes adpenc's 4-bit ADPCM files to listen to them, checks\n"
    "sound files for what adpenc assumes, measures the coding's SNR and\n"
    "codes sound files of any kind and rate with a searching coder.")
set(CPACK_DEBIAN_LIBADPCM-DEV_PACKAGE_NAME libadpcm-dev)
set(CPACK_DEBIAN_LIBADPCM-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBADPCM-DEV_DESCRIPTION
    "4-bit ADPCM coder library for C++20 (development files)\n"
    "libadpcm codes 16-bit PCM samples into adpenc's 4-bit ADPCM stream and\n"
    "decodes it. libadpsearch codes with a searching coder for the same\n"
    "decoder. This package holds the headers, the static libraries, the\n"
    "CMake package and the pkg-config files.")
# The module is built for one Python version (its file name says which), and numpy is loaded
# by name at run time; dpkg-shlibdeps adds the libraries the module links.
set(CPACK_DEBIAN_PYTHON3-ADPCM_PACKAGE_NAME python3-adpcm)
set(CPACK_DEBIAN_PYTHON3-ADPCM_PACKAGE_SECTION python)
math(EXPR ADP_PYTHON_NEXT "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PYTHON3-ADPCM_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${ADP_PYTHON_NEXT}), python3-numpy")
set(CPACK_DEBIAN_PYTHON3-ADPCM_PACKAGE_SUGGESTS "python3-distributed, adptool")
set(CPACK_DEBIAN_PYTHON3-ADPCM_DESCRIPTION
    "4-bit ADPCM coder of adpenc for Python 3\n"
    "The module adpcm codes numpy arrays of 16-bit samples into adpenc's\n"
    "4-bit ADPCM stream (with adptool's searching coder), decodes and\n"
    "measures it, reads sound files as adptool does, and codes batches of\n"
    "sound files on a Dask distributed cluster.")
# Each description's first line is its package's synopsis (CPACK_PACKAGE_DESCRIPTION_SUMMARY,
# left unset, would otherwise stand before all three). The pieces are joined as a CMake list,
# whose separator, ';', they must not hold.
foreach(component IN LISTS ADP_COMPONENTS)
  string(TOUPPER ${component} var)
  string(JOIN "" CPACK_DEBIAN_${var}_DESCRIPTION ${CPACK_DEBIAN_${var}_DESCRIPTION})
endforeach()

# Each package's Debian changelog is written from the version and the maintainer once cpack
# knows both (cpack -D may still name the maintainer), into the staged trees.
set(ADP_CHANGELOG_DATE "" CACHE STRING
    "The changelog's date, as date -R gives it (empty: the last commit's, else now)")
if(ADP_CHANGELOG_DATE)
  set(ADP_DATE "${ADP_CHANGELOG_DATE}")
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%cD
                  OUTPUT_VARIABLE ADP_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT ADP_DATE)
    string(TIMESTAMP ADP_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
endif()
set(CPACK_ADP_DATE "${ADP_DATE}")
set(CPACK_ADP_COMPONENTS ${ADP_COMPONENTS})
set(CPACK_ADP_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc)
set(CPACK_ADP_GZIP "${ADP_GZIP}")
set(CPACK_ADP_SHARED "${BUILD_SHARED_LIBS}")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CPACK_ADP_MULTIARCH lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
set(CPACK_ADP_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_options.cmake)
include(CPack)
