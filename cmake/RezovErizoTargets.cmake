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
# parsing it is most of each source's time. A target without JUCE's include folders gets an
# empty header (cmake/precompiled_juce_core.h).
option(REZOVERIZO_PRECOMPILE_JUCE "Precompile JUCE's core header in every target of the project's own code" OFF)
if(REZOVERIZO_PRECOMPILE_JUCE)
  target_precompile_headers(rezoverizo_options INTERFACE
    "$<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/cmake/precompiled_juce_core.h>")
  # No file times in the precompiled header, so that ccache may hand it to another checkout.
  target_compile_options(rezoverizo_options INTERFACE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# rezoverizo_library(name SOURCES ... DEPS ...): a static library of the project's
# own code, with the project's options.
function(rezoverizo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE rezoverizo_options ${ARG_PRIVATE_DEPS})
endfunction()
