# Read by cpack for each generator. Without dpkg-shlibdeps CPack would still make a .deb, with
# no Depends at all, and it needs `file` to find the programs that dpkg-shlibdeps reads: refuse
# instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(ADP_SHLIBDEPS dpkg-shlibdeps)
  find_program(ADP_FILE file)
  if(NOT ADP_SHLIBDEPS OR NOT ADP_FILE)
    message(FATAL_ERROR "the .deb's Depends come from dpkg-shlibdeps: install dpkg-dev and file")
  endif()
endif()
