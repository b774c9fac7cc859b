# `cmake --install <build> [--prefix P]`: Ondrel and Tessaly Desktop with their desktop
# entries and icons (share/icons/hicolor), the launchd stand-in, Tilmet with its link child,
# and the LV2 bundles. The default prefix is the
# user's own (~/.local), whose plug-ins go to ~/.lv2 where LV2 hosts look; any other
# prefix takes them in P/lib/lv2. The programs find each other from where they lie
# (src/platform/install_layout.h names the same folders). The web pages are compiled
# into the programs and plug-ins: there are no page files to install.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix (a user install by default)" FORCE)
endif()
set(REZOVERIZO_INSTALL_LV2_DIR "" CACHE PATH
  "Folder of the installed LV2 bundles; empty: ~/.lv2 for the prefix ~/.local, else <prefix>/lib/lv2")

install(TARGETS ondrel tessaly_desktop RUNTIME DESTINATION bin)
install(FILES "${PROJECT_SOURCE_DIR}/src/wizard/app/com.rezoverizo.Ondrel.svg"
              "${PROJECT_SOURCE_DIR}/src/desktop/app/com.rezoverizo.TessalyDesktop.svg"
        DESTINATION share/icons/hicolor/scalable/apps)
# Tilmet starts its link child Orskel from beside itself.
install(TARGETS rezoverizo_launchctl tilmet orskel RUNTIME DESTINATION libexec/rezoverizo)

# The LV2 folder and the desktop entry's Exec depend on the prefix the install is run
# with, so both are worked out when it runs.
install(CODE "
  set(lv2_dir \"${REZOVERIZO_INSTALL_LV2_DIR}\")
  if(lv2_dir STREQUAL \"\")
    if(DEFINED ENV{HOME} AND CMAKE_INSTALL_PREFIX STREQUAL \"\$ENV{HOME}/.local\")
      set(lv2_dir \"\$ENV{HOME}/.lv2\")
    else()
      set(lv2_dir \"\${CMAKE_INSTALL_PREFIX}/lib/lv2\")
    endif()
  endif()
  file(GLOB bundles LIST_DIRECTORIES true \"${REZOVERIZO_LV2_BUNDLE_DIR}/*.lv2\")
  if(NOT bundles)
    message(FATAL_ERROR \"No LV2 bundles in ${REZOVERIZO_LV2_BUNDLE_DIR}: build the target velko_pellisk_lv2 first\")
  endif()
  file(INSTALL DESTINATION \"\${lv2_dir}\" TYPE DIRECTORY FILES \${bundles} USE_SOURCE_PERMISSIONS)

  # The Exec key quotes the program; characters the desktop entry rules would make the
  # launcher read differently are refused rather than half escaped.
  foreach(entry IN ITEMS \"ondrel|src/wizard/app/com.rezoverizo.Ondrel|ONDREL_EXEC\"
                         \"tessaly-desktop|src/desktop/app/com.rezoverizo.TessalyDesktop|TESSALY_EXEC\")
    string(REPLACE \"|\" \";\" parts \"\${entry}\")
    list(GET parts 0 name)
    list(GET parts 1 template)
    list(GET parts 2 key)
    set(program \"\${CMAKE_INSTALL_PREFIX}/bin/\${name}\")
    if(program MATCHES \"[\\\"`$\\\\\\\\\\n]\")
      message(FATAL_ERROR \"The prefix \${CMAKE_INSTALL_PREFIX} holds a character a desktop entry cannot quote\")
    endif()
    string(REPLACE \"%\" \"%%\" exec \"\${program}\")
    set(\${key} \"\\\"\${exec}\\\"\")
    get_filename_component(file \"\${template}\" NAME)
    configure_file(\"${PROJECT_SOURCE_DIR}/\${template}.desktop.in\" \"${CMAKE_BINARY_DIR}/install/\${file}.desktop\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/applications\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/install/\${file}.desktop\")
  endforeach()
")
