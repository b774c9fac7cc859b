# JUCE 8 from Debian's source package, unpacked by tools/bootstrap.sh outside the
# build tree. Every JUCE module the project uses is compiled once into the
# static library rezoverizo_juce, which all targets share.
set(REZOVERIZO_JUCE_VERSION "8.0.6")
# The folder tools/bootstrap.sh unpacks into: REZOVERIZO_JUCE_CACHE, else the user's cache
# folder ($XDG_CACHE_HOME, default ~/.cache).
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(rezoverizo_user_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(rezoverizo_user_cache "$ENV{HOME}/.cache")
endif()
set(REZOVERIZO_JUCE_DIR "${rezoverizo_user_cache}/rezoverizo/juce-8.0.6+ds-2/JUCE"
    CACHE PATH "Unpacked JUCE ${REZOVERIZO_JUCE_VERSION} source tree")
if(NOT "$ENV{REZOVERIZO_JUCE_CACHE}" STREQUAL "")
  set(REZOVERIZO_JUCE_DIR "$ENV{REZOVERIZO_JUCE_CACHE}/JUCE" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${REZOVERIZO_JUCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "JUCE not found at ${REZOVERIZO_JUCE_DIR}: run tools/bootstrap.sh first")
endif()

file(STRINGS "${REZOVERIZO_JUCE_DIR}/CMakeLists.txt" juce_project_line REGEX "^project\\(JUCE VERSION")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" juce_found_version "${juce_project_line}")
if(NOT juce_found_version VERSION_EQUAL REZOVERIZO_JUCE_VERSION)
  message(FATAL_ERROR "JUCE ${REZOVERIZO_JUCE_VERSION} is required, found '${juce_found_version}' at ${REZOVERIZO_JUCE_DIR}")
endif()
add_subdirectory("${REZOVERIZO_JUCE_DIR}" "${CMAKE_BINARY_DIR}/JUCE" EXCLUDE_FROM_ALL)

add_library(rezoverizo_juce STATIC)
target_link_libraries(rezoverizo_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures juce::juce_cryptography
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
    juce::juce_audio_processors juce::juce_audio_utils juce::juce_dsp
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::pkgconfig_JUCE_CURL_LINUX_DEPS
    juce::pkgconfig_JUCE_BROWSER_LINUX_DEPS
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
  PUBLIC
    juce::juce_recommended_config_flags)
target_compile_definitions(rezoverizo_juce
  PUBLIC
    JUCE_WEB_BROWSER=1
    JUCE_USE_CURL=1
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
  INTERFACE
    $<TARGET_PROPERTY:rezoverizo_juce,COMPILE_DEFINITIONS>)
target_include_directories(rezoverizo_juce
  INTERFACE $<TARGET_PROPERTY:rezoverizo_juce,INCLUDE_DIRECTORIES>)
# The web view runs WebKitGTK in a child process. A JUCE application restarts itself as
# that child; a plug-in cannot, so JUCE's small helper program is compiled in as data, run
# from an in-memory file of the plug-in's process when a view opens (never written to a
# folder; third_party/juce/patches), and loads the plug-in's own module to run the view.
juce_link_with_embedded_linux_subprocess(rezoverizo_juce)
# JACK support is compiled into the device module only: JUCE reads JUCE_JACK in that source alone (its
# headers do not), so the setting does not change what every other target compiles. JUCE opens
# libjack at run time.
set_source_files_properties("${REZOVERIZO_JUCE_DIR}/modules/juce_audio_devices/juce_audio_devices.cpp"
  TARGET_DIRECTORY rezoverizo_juce PROPERTIES COMPILE_DEFINITIONS JUCE_JACK=1)
# JUCE's own sources are not ours to warn about.
target_compile_options(rezoverizo_juce PRIVATE -w)
# Ninja runs every compile in the build folder, so there the ignore list is named
# relative to it: compile commands then do not name the checkout, and ccache shares
# objects between checkouts (its base_dir does not rewrite this option).
set(REZOVERIZO_SANITIZER_IGNORELIST "${PROJECT_SOURCE_DIR}/cmake/sanitizer_ignorelist.txt")
if(CMAKE_GENERATOR MATCHES "Ninja")
  file(RELATIVE_PATH REZOVERIZO_SANITIZER_IGNORELIST "${CMAKE_BINARY_DIR}" "${REZOVERIZO_SANITIZER_IGNORELIST}")
endif()
# The sanitizers only see faults inside JUCE (a parser over-reading a string it
# was handed, JUCE's locks and atomics) when JUCE is instrumented too.
if(REZOVERIZO_SANITIZE)
  target_compile_options(rezoverizo_juce PRIVATE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    "-fsanitize-ignorelist=${REZOVERIZO_SANITIZER_IGNORELIST}")
  target_link_options(rezoverizo_juce INTERFACE -fsanitize=address,undefined)
endif()
if(REZOVERIZO_TSAN)
  target_compile_options(rezoverizo_juce PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(rezoverizo_juce INTERFACE -fsanitize=thread)
endif()

# Plug-in targets compile only the plug-in client wrapper with their own
# settings and take every other module from rezoverizo_juce, instead of
# compiling all of JUCE again per plug-in variant.
set_property(TARGET juce_audio_plugin_client PROPERTY INTERFACE_LINK_LIBRARIES rezoverizo_juce)
