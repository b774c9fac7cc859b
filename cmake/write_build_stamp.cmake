# Writes a header that defines one build stamp. Run at build time with
#   -DROOTS=<folder>[:<folder>...] -DOUTPUT=<header> -DMACRO=<name> -DTEXT=<text>
#   [-DSOURCE_DATE_EPOCH=<seconds>]
# TEXT is the stamp's text with <hash> standing for a digest over the sources under the
# folders and <time> for the time the stamp was written (UTC). The header is rewritten
# only when the digest or the text around <time> changes, so that an unchanged tree
# keeps its stamp and its time, and nothing that includes it is rebuilt or relinked.
cmake_minimum_required(VERSION 3.22)

foreach(required ROOTS OUTPUT MACRO TEXT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "write_build_stamp.cmake needs -D${required}=...")
  endif()
endforeach()

string(REPLACE ":" ";" roots "${ROOTS}")
set(manifest "")
set(index 0)
foreach(root IN LISTS roots)
  file(GLOB_RECURSE sources RELATIVE "${root}" "${root}/*.h" "${root}/*.cpp" "${root}/*.cmake" "${root}/CMakeLists.txt"
    "${root}/*.html" "${root}/*.js" "${root}/*.css")
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(SHA256 "${root}/${source}" digest)
    string(APPEND manifest "${index}/${source} ${digest}\n")
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()
string(SHA256 tree_digest "${manifest}")
string(SUBSTRING "${tree_digest}" 0 16 source_hash)

string(REPLACE "<hash>" "${source_hash}" text "${TEXT}")
string(FIND "${text}" "<time>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "write_build_stamp.cmake: TEXT has no <time>")
endif()
string(SUBSTRING "${text}" 0 ${at} prefix)
set(inputs_line "// inputs ${source_hash}")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  string(FIND "${previous}" "${inputs_line}\n" same_inputs)
  string(FIND "${previous}" "#define ${MACRO} \"${prefix}" same_text)
  if(NOT same_inputs EQUAL -1 AND NOT same_text EQUAL -1)
    return()
  endif()
endif()

if(DEFINED SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
endif()
string(TIMESTAMP stamped "%Y-%m-%d %H:%M:%S" UTC)
string(REPLACE "<time>" "${stamped}" text "${text}")
file(WRITE "${OUTPUT}.tmp" "#pragma once\n${inputs_line}\n#define ${MACRO} \"${text}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
