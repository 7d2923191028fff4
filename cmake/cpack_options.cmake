# Read by cpack for each generator. Without dpkg-shlibdeps CPack would still make a .deb, with
# no Depends at all: refuse instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(ADP_SHLIBDEPS dpkg-shlibdeps)
  if(NOT ADP_SHLIBDEPS)
    message(FATAL_ERROR "the .deb's Depends come from dpkg-shlibdeps: install dpkg-dev")
  endif()
endif()
