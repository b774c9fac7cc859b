# rezoverizo_build_stamp(<name> HEADER <file name> MACRO <macro> TEXT <text> ROOTS <folder>...)
#
# A build stamp that changes only when what it stamps changes: at build time
# write_build_stamp.cmake writes generated/<file name> defining <macro> as <text>, with
# <hash> replaced by a digest over the sources under the folders and <time> by the time
# it was written. Ninja runs the script whenever one of those sources is newer than the
# header, but the header is rewritten only when their content changed, so a build that is
# up to date (or merely configured again) recompiles and relinks nothing.
#
# <name> is an interface library: link it to get the header's folder on the include path
# and the header written before the compile; <name>_header is the target that writes it.
# SOURCE_DATE_EPOCH, when set at configure time, fixes <time> as CMake's own TIMESTAMP does.
set(rezoverizo_build_stamp_script "${CMAKE_CURRENT_LIST_DIR}/write_build_stamp.cmake")

function(rezoverizo_build_stamp name)
  cmake_parse_arguments(PARSE_ARGV 1 stamp "" "HEADER;MACRO;TEXT" "ROOTS")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(header "${dir}/${stamp_HEADER}")
  set(inputs "")
  foreach(root IN LISTS stamp_ROOTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${root}/*.h" "${root}/*.cpp" "${root}/*.cmake" "${root}/*CMakeLists.txt"
      "${root}/*.html" "${root}/*.js" "${root}/*.css")
    list(APPEND inputs ${found})
  endforeach()
  list(JOIN stamp_ROOTS ":" roots)
  set(epoch "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "-DSOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")
  endif()
  add_custom_command(
    OUTPUT "${header}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND "${CMAKE_COMMAND}" "-DROOTS=${roots}" "-DOUTPUT=${header}" "-DMACRO=${stamp_MACRO}" "-DTEXT=${stamp_TEXT}"
      ${epoch} -P "${rezoverizo_build_stamp_script}"
    DEPENDS ${inputs} "${rezoverizo_build_stamp_script}"
    COMMENT "Stamping ${stamp_HEADER}"
    VERBATIM)
  add_custom_target(${name}_header DEPENDS "${header}")
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE "${dir}")
  add_dependencies(${name} ${name}_header)
endfunction()
