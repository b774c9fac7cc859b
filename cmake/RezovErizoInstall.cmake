# `cmake --install <build> [--prefix P]`: Ondrel and Tessaly Desktop with their desktop
# entries and icons (share/icons/hicolor), the launchd stand-in, Tilmet with its link child,
# and the LV2 bundles. The default prefix is the configuring user's own (~/.local). A prefix
# that is a home's .local (H/.local) takes the plug-ins in that home's .lv2 (H/.lv2), where
# LV2 hosts look, whoever runs the install and whatever its HOME; any other prefix takes them
# in P/lib/lv2. The install's last line names the bundles' folder, and says how to point LV2
# hosts there when it is not on their default path (~/.lv2, /usr/local/lib/lv2,
# /usr/lib/lv2). The programs find each other from where they lie
# (src/platform/install_layout.h names the same folders). The web pages are compiled
# into the programs and plug-ins: there are no page files to install.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Install prefix (a user install by default)" FORCE)
endif()
set(REZOVERIZO_INSTALL_LV2_DIR "" CACHE PATH
  "Folder of the installed LV2 bundles; empty: H/.lv2 for a prefix H/.local, else <prefix>/lib/lv2")

install(TARGETS ondrel tessaly_desktop RUNTIME DESTINATION bin)
install(FILES "${PROJECT_SOURCE_DIR}/src/wizard/app/com.rezoverizo.Ondrel.svg"
              "${PROJECT_SOURCE_DIR}/src/desktop/app/com.rezoverizo.TessalyDesktop.svg"
        DESTINATION share/icons/hicolor/scalable/apps)
# Tilmet starts its link child Orskel from beside itself.
install(TARGETS rezoverizo_launchctl tilmet orskel RUNTIME DESTINATION libexec/rezoverizo)

# The LV2 folder and the desktop entry's Exec depend on the prefix the install is run
# with, so both are worked out when it runs.
install(CODE "
  # The prefix as an absolute path without a trailing slash, so that H/.local/ is H/.local.
  get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  string(REGEX REPLACE \"(.)/+\$\" \"\\\\1\" prefix \"\${prefix}\")
  get_filename_component(prefix_name \"\${prefix}\" NAME)
  get_filename_component(prefix_home \"\${prefix}\" DIRECTORY)
  set(lv2_dir \"${REZOVERIZO_INSTALL_LV2_DIR}\")
  if(lv2_dir STREQUAL \"\")
    if(prefix_name STREQUAL \".local\")
      string(REGEX REPLACE \"/\$\" \"\" lv2_dir \"\${prefix_home}\")
      set(lv2_dir \"\${lv2_dir}/.lv2\")
    else()
      set(lv2_dir \"\${prefix}/lib/lv2\")
    endif()
  endif()
  get_filename_component(lv2_dir \"\${lv2_dir}\" ABSOLUTE)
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

  # The bundles' folder, and whether LV2 hosts find it without being told: their default path
  # is the user's ~/.lv2 (the prefix's home's for a home's .local, or that of the HOME the
  # install runs with), /usr/local/lib/lv2 and /usr/lib/lv2.
  set(lv2_homes \"\")
  if(prefix_name STREQUAL \".local\")
    set(lv2_homes \"\${prefix_home}\")
  endif()
  if(DEFINED ENV{HOME})
    list(APPEND lv2_homes \"\$ENV{HOME}\")
  endif()
  set(lv2_default_path /usr/local/lib/lv2 /usr/lib/lv2)
  foreach(home IN LISTS lv2_homes)
    string(REGEX REPLACE \"/+\$\" \"\" home \"\${home}\")
    list(APPEND lv2_default_path \"\${home}/.lv2\")
  endforeach()
  list(FIND lv2_default_path \"\${lv2_dir}\" on_default_path)
  if(on_default_path GREATER -1)
    set(REZOVERIZO_INSTALL_LV2_REPORT \"The LV2 bundles are in \${lv2_dir}, which LV2 hosts search by default.\")
  elseif(lv2_dir MATCHES \":\")
    set(REZOVERIZO_INSTALL_LV2_REPORT \"The LV2 bundles are in \${lv2_dir}, which LV2 hosts do not search by default, and LV2_PATH cannot name a folder with a ':' in it: install with another --prefix.\")
  else()
    set(REZOVERIZO_INSTALL_LV2_REPORT \"The LV2 bundles are in \${lv2_dir}, which LV2 hosts do not search by default: set LV2_PATH for them, e.g. export LV2_PATH=\\\"\${lv2_dir}:\$HOME/.lv2:/usr/local/lib/lv2:/usr/lib/lv2\\\"\")
  endif()
")

# The install's last line, after every other rule of the project (tests/ and bench/ included):
# where the bundles went.
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL install CODE "message(STATUS \"\${REZOVERIZO_INSTALL_LV2_REPORT}\")")
