# Writes the header that holds this build's share identity. Run at build time with
#   -DSOURCE_ROOT=<folder of the sources> -DOUTPUT=<header> -DPRODUCT_VERSION=<x.y.z> -DBUILD_VERSION=<x.y.z>
# The identity changes with any source file; the header is rewritten only when it does,
# so an unchanged tree recompiles nothing and keeps its stamp time.
cmake_minimum_required(VERSION 3.22)

file(GLOB_RECURSE sources RELATIVE "${SOURCE_ROOT}" "${SOURCE_ROOT}/*.h" "${SOURCE_ROOT}/*.cpp" "${SOURCE_ROOT}/*.cmake" "${SOURCE_ROOT}/CMakeLists.txt")
list(SORT sources)
set(manifest "")
foreach(source IN LISTS sources)
  file(SHA256 "${SOURCE_ROOT}/${source}" digest)
  string(APPEND manifest "${source} ${digest}\n")
endforeach()
string(SHA256 tree_digest "${manifest}")
string(SUBSTRING "${tree_digest}" 0 16 source_hash)

set(prefix "${PRODUCT_VERSION}+nogit.${source_hash}|b${BUILD_VERSION}@")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  string(FIND "${previous}" "\"${prefix}" at)
  if(NOT at EQUAL -1)
    return()
  endif()
endif()

string(TIMESTAMP stamped "%Y-%m-%d %H:%M:%S" UTC)
file(WRITE "${OUTPUT}.tmp" "#pragma once\n#define REZOVERIZO_SHARE_BUILD_IDENTITY \"${prefix}${stamped}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
