# `cmake --install` lays out an installed copy under the prefix:
#   lib/<Name>.app/                   the bundle, links kept as links
#   share/applications/<id>.desktop   the desktop entry that starts the shell
#   bin/VeskYorvShell                 a link to the bundle's shell
install(DIRECTORY "${YORV_BUNDLE_DIR}" DESTINATION lib USE_SOURCE_PERMISSIONS)

# The entry and the link name the prefix the copy is installed under, so they
# are written at install time. The shell is started through env with
# __CFBundleIdentifier set: that is how it knows it was opened as an
# application rather than from a terminal.
set(_yorv_install_code [[
  set(_prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(_shell "${CMAKE_INSTALL_PREFIX}/lib/@YORV_PRODUCT_NAME@.app/Contents/MacOS/VeskYorvShell")
  # A quoted Exec argument escapes " ` $ \ with a backslash; the key's value
  # then escapes every backslash again, and a literal % is written %%.
  string(REPLACE "\\" "\\\\" _arg "${_shell}")
  string(REPLACE "\"" "\\\"" _arg "${_arg}")
  string(REPLACE "`" "\\`" _arg "${_arg}")
  string(REPLACE "$" "\\$" _arg "${_arg}")
  string(REPLACE "\\" "\\\\" _arg "${_arg}")
  string(REPLACE "%" "%%" _arg "${_arg}")
  file(MAKE_DIRECTORY "${_prefix}/share/applications" "${_prefix}/bin")
  file(WRITE "${_prefix}/share/applications/@YORV_BUNDLE_ID@.desktop"
"[Desktop Entry]
Type=Application
Name=@YORV_PRODUCT_NAME@
Comment=Long-term memory for AI coding agents
Exec=env __CFBundleIdentifier=@YORV_BUNDLE_ID@ \"${_arg}\"
Terminal=false
Categories=Development;
StartupNotify=false
")
  message(STATUS "Installing: ${_prefix}/share/applications/@YORV_BUNDLE_ID@.desktop")
  file(REMOVE "${_prefix}/bin/VeskYorvShell")
  file(CREATE_LINK "../lib/@YORV_PRODUCT_NAME@.app/Contents/MacOS/VeskYorvShell" "${_prefix}/bin/VeskYorvShell" SYMBOLIC)
  message(STATUS "Installing: ${_prefix}/bin/VeskYorvShell")
]])
string(CONFIGURE "${_yorv_install_code}" _yorv_install_code @ONLY)
install(CODE "${_yorv_install_code}")
