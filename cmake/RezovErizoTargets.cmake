# Common settings of the project's own targets. A warning in the project's own code fails
# the build (JUCE and the other outside code are compiled without warnings); configure
# with REZOVERIZO_WERROR=OFF to build with a compiler newer than the code was checked with.
option(REZOVERIZO_WERROR "Treat warnings in the project's own code as errors" ON)
set(REZOVERIZO_WARNING_OPTIONS -Wall -Wextra -Wno-unused-parameter)
if(REZOVERIZO_WERROR)
  list(APPEND REZOVERIZO_WARNING_OPTIONS -Werror)
endif()
add_library(rezoverizo_options INTERFACE)
target_compile_options(rezoverizo_options INTERFACE ${REZOVERIZO_WARNING_OPTIONS})
if(REZOVERIZO_SANITIZE)
  target_compile_options(rezoverizo_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    "-fsanitize-ignorelist=${REZOVERIZO_SANITIZER_IGNORELIST}")
  target_link_options(rezoverizo_options INTERFACE -fsanitize=address,undefined)
endif()
if(REZOVERIZO_TSAN)
  target_compile_options(rezoverizo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(rezoverizo_options INTERFACE -fsanitize=thread)
endif()
# JUCE's core header, which four hundred of the project's sources include, parsed once per
# target instead of once per source: about a second of each source's compile. Made for the
# compile that checks the default configuration's warnings (tools/compile_default.sh), where
# parsing it is most of each source's time. Only targets of many sources get it: a
# precompiled header takes some two seconds and tens of megabytes of its own. A target
# without JUCE's include folders gets an empty header (cmake/precompiled_juce_core.h).
set(REZOVERIZO_PRECOMPILE_JUCE_SOURCES 8 CACHE STRING
  "With REZOVERIZO_PRECOMPILE_JUCE: the fewest C++ sources a target has to get the precompiled header")
# The header is included before every source of such a target, so it hides a source's missing
# include of JUCE's core: a folder's code needs one build without it to show that. The
# sanitizer build (tools/test.sh) precompiles in src alone, whose code the release build
# compiles without it; the tests and benchmarks it compiles as they are written.
set(REZOVERIZO_PRECOMPILE_JUCE_FOLDERS "src;tests;bench" CACHE STRING
  "With REZOVERIZO_PRECOMPILE_JUCE: the folders of the source tree whose targets get the precompiled header")

# rezoverizo_precompile_juce(directory): gives every target of the project's own code (those
# using rezoverizo_options) in directory and below, defined in one of
# REZOVERIZO_PRECOMPILE_JUCE_FOLDERS, with enough C++ sources, the precompiled header. Called
# once, after every target is defined.
function(rezoverizo_precompile_juce directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  set(folder_chosen FALSE)
  foreach(folder IN LISTS REZOVERIZO_PRECOMPILE_JUCE_FOLDERS)
    set(folder_path "${PROJECT_SOURCE_DIR}/${folder}")
    cmake_path(IS_PREFIX folder_path "${directory}" NORMALIZE under_folder)
    if(under_folder)
      set(folder_chosen TRUE)
    endif()
  endforeach()
  if(NOT folder_chosen)
    set(targets "")
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT "rezoverizo_options" IN_LIST links)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources count)
    if(count GREATER_EQUAL REZOVERIZO_PRECOMPILE_JUCE_SOURCES)
      target_precompile_headers(${target} PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/precompiled_juce_core.h>")
      # No file times in the precompiled header, so that ccache may hand it to another checkout.
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    rezoverizo_precompile_juce("${subdirectory}")
  endforeach()
endfunction()

# rezoverizo_library(name SOURCES ... DEPS ...): a static library of the project's
# own code, with the project's options.
function(rezoverizo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE rezoverizo_options ${ARG_PRIVATE_DEPS})
endfunction()
