# Joins the wizard page's markup, styles and scripts (page_scripts.cmake, in its order)
# into the one document the program serves: UTF-8 with a byte-order mark, everything
# inline.
#   cmake -DPAGE_DIR=<web/wizard> -DOUTPUT=<file> -P join_page.cmake
include("${PAGE_DIR}/page_scripts.cmake")
file(READ "${PAGE_DIR}/wizard.html" page)
file(READ "${PAGE_DIR}/wizard.css" styles)
set(script "\"use strict\";\n")
foreach(name IN LISTS wizard_page_scripts)
  file(READ "${PAGE_DIR}/${name}" part)
  string(APPEND script "\n/* ===== ${name} ===== */\n${part}")
endforeach()
# DRIVER: the window test's input driver, joined last (only builds made for that test).
if(DRIVER)
  file(READ "${DRIVER}" part)
  string(APPEND script "\n/* ===== window driver ===== */\n${part}")
endif()
string(REPLACE "/*@styles*/" "${styles}" page "${page}")
string(REPLACE "/*@script*/" "${script}" page "${page}")
string(ASCII 239 byte1)
string(ASCII 187 byte2)
string(ASCII 191 byte3)
file(WRITE "${OUTPUT}.tmp" "${byte1}${byte2}${byte3}${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
