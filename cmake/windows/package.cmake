# The Windows zip, made by `cpack` in the windows build folder: adpenc-VERSION-win64.zip with
# each program of ADP_WINDOWS_PROGRAMS in bin/ (its own folder installs it), its manual as plain
# text (from its man page, by groff on the building machine) and the copyright file (no licence
# has been chosen yet). Each .exe is linked statically: the folder needs nothing else.
find_program(ADP_GROFF groff REQUIRED)
set(manuals)
foreach(program IN LISTS ADP_WINDOWS_PROGRAMS)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${PROJECT_BINARY_DIR}/man/${program}.1
                 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${program}.txt
                     COMMAND sh -c "${ADP_GROFF} -man -Tutf8 -P -cbou ${program}.1 > ${program}.txt"
                     WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man
                     DEPENDS ${PROJECT_BINARY_DIR}/man/${program}.1
                     VERBATIM)
  list(APPEND manuals ${PROJECT_BINARY_DIR}/man/${program}.txt)
  install(FILES ${PROJECT_BINARY_DIR}/man/${program}.txt DESTINATION . COMPONENT ${program})
endforeach()
add_custom_target(manuals ALL DEPENDS ${manuals})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION . RENAME copyright.txt
        COMPONENT adpenc)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME adpenc)
set(CPACK_PACKAGE_FILE_NAME adpenc-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The programs' files only, in one zip: the library's static archives install without their
# headers here, which only cmake/install.cmake's Linux rules carry.
set(CPACK_COMPONENTS_ALL ${ADP_WINDOWS_PROGRAMS})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
