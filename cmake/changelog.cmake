# Run by cpack once each package's files are staged: writes the package's Debian changelog
# (usr/share/doc/PACKAGE/changelog.gz, or changelog.Debian.gz for a version with a Debian
# revision) from the version, the maintainer and the date that the configure step took.
foreach(component IN LISTS CPACK_ADP_COMPONENTS)
  set(doc "${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_ADP_DOCDIR}/${component}")
  if(NOT IS_DIRECTORY "${doc}")
    message(FATAL_ERROR "changelog.cmake: ${component} is not staged in ${doc}")
  endif()
  file(WRITE "${doc}/${CPACK_ADP_CHANGELOG}"
       "${CPACK_DEBIAN_PACKAGE_SOURCE} (${CPACK_DEBIAN_PACKAGE_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Version ${CPACK_PACKAGE_VERSION}.\n"
       "\n"
       " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_ADP_DATE}\n")
  execute_process(COMMAND "${CPACK_ADP_GZIP}" -9 -n -f ${CPACK_ADP_CHANGELOG} WORKING_DIRECTORY "${doc}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
