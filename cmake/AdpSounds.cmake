# adp_add_sounds(TARGET OUTPUT_DIR SOURCES... [SEARCH N|exact] [RATE HZ|source] [GAIN DB]
#                [CHANNEL N|mix] [NORMALIZE] [RAW] [HEADER FILE.h] [OPTIONS ARG...])
#
# Codes each sound of SOURCES at build time into OUTPUT_DIR/NAME.dat (NAME: its file name
# without folder and extension, as `adptool encode -o` names it) with adptool encode, one
# custom command a sound: `cmake --build` codes again only a sound whose source changed, or all
# of them when adptool or the options did. The options are encode's (OPTIONS passes any others
# as they stand). The C header of the coded files (`adptool header`: a table of their names,
# coded bytes and samples) is made as FILE.h (default: TARGET.h in the current binary folder).
#
# TARGET is an INTERFACE library: a target that links it waits for the sounds and the header
# and has the header's folder on its include path. The header's path is also in the variable
# TARGET_HEADER and the target's property ADP_HEADER.
#
# adptool is the one installed beside this package, or else the one on the PATH (ADP_ADPTOOL
# names another).
include_guard(GLOBAL)

function(adp_add_sounds target output_dir)
  cmake_parse_arguments(PARSE_ARGV 2 A "NORMALIZE;RAW" "SEARCH;RATE;GAIN;CHANNEL;HEADER"
                        "OPTIONS")
  set(sources ${A_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "adp_add_sounds(${target}): no sources")
  endif()
  if(NOT ADP_ADPTOOL)
    message(FATAL_ERROR "adp_add_sounds(${target}): no adptool (set ADP_ADPTOOL to its path)")
  endif()

  set(options)
  foreach(option SEARCH RATE GAIN CHANNEL)
    if(DEFINED A_${option})
      string(TOLOWER ${option} name)
      list(APPEND options --${name} ${A_${option}})
    endif()
  endforeach()
  if(A_NORMALIZE)
    list(APPEND options --normalize)
  endif()
  if(A_RAW)
    list(APPEND options --raw)
  endif()
  list(APPEND options ${A_OPTIONS})

  cmake_path(ABSOLUTE_PATH output_dir BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
             NORMALIZE OUTPUT_VARIABLE out)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}.h)
  if(DEFINED A_HEADER)
    cmake_path(ABSOLUTE_PATH A_HEADER BASE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} NORMALIZE
               OUTPUT_VARIABLE header)
  endif()
  # Each sound's index (the header is made of them all) and the options: Make does not see
  # a command line change, so the sounds depend on this file, rewritten only when they change.
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/adp_sounds/${target})
  cmake_path(GET header PARENT_PATH header_dir)
  file(MAKE_DIRECTORY ${out} ${stage} ${header_dir})
  string(REPLACE ";" " " shown "${options}")
  file(CONFIGURE OUTPUT ${stage}/options.txt CONTENT "${shown}\n")

  set(coded)
  set(indexes)
  set(names)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET source FILENAME file)
    # The name as adptool's name_of takes it: the file name up to its last dot.
    string(FIND "${file}" "." dot REVERSE)
    if(dot GREATER 0)
      string(SUBSTRING "${file}" 0 ${dot} name)
    else()
      set(name "${file}")
    endif()
    if(name IN_LIST names)
      message(FATAL_ERROR "adp_add_sounds(${target}): two sources would both be coded into "
                          "${out}/${name}.dat")
    endif()
    list(APPEND names "${name}")
    add_custom_command(
      OUTPUT ${out}/${name}.dat ${stage}/${name}.json
      COMMAND ${ADP_ADPTOOL} encode -q ${options} --index ${stage}/${name}.json ${source}
              ${name}.dat
      WORKING_DIRECTORY ${out}
      DEPENDS ${source} ${ADP_ADPTOOL} ${stage}/options.txt
      COMMENT "Coding sound ${name}"
      VERBATIM)
    list(APPEND coded ${out}/${name}.dat)
    list(APPEND indexes ${stage}/${name}.json)
  endforeach()
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${ADP_ADPTOOL} header -o ${header} ${indexes}
    DEPENDS ${indexes} ${ADP_ADPTOOL}
    COMMENT "Writing the header of the sounds of ${target}"
    VERBATIM)
  add_custom_target(${target}_coded ALL DEPENDS ${coded} ${header})

  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${header_dir})
  add_dependencies(${target} ${target}_coded)
  set_target_properties(${target} PROPERTIES ADP_HEADER ${header})
  set(${target}_HEADER ${header} PARENT_SCOPE)
endfunction()
