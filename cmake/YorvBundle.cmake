# The application bundle, laid out in the build tree as it is installed:
#   <Name>.app/Contents/{Info.plist,MacOS/,Resources/}
set(YORV_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${YORV_PRODUCT_NAME}.app")
set(YORV_BUNDLE_MACOS "${YORV_BUNDLE_DIR}/Contents/MacOS")
set(YORV_BUNDLE_RESOURCES "${YORV_BUNDLE_DIR}/Contents/Resources")
file(MAKE_DIRECTORY "${YORV_BUNDLE_MACOS}" "${YORV_BUNDLE_RESOURCES}")

set(YORV_PLIST_BUNDLE_ID "${YORV_BUNDLE_ID}")
configure_file("${CMAKE_SOURCE_DIR}/Resources/Info.plist.in" "${YORV_BUNDLE_DIR}/Contents/Info.plist" @ONLY)

# Puts a program into the bundle's MacOS folder. An optimised build keeps the
# programs' debugging sections out of the bundle, in
# <build>/debug-info/<program>.debug, which each program names in its
# .gnu_debuglink section (gdb: `gdb -s <build>/debug-info/vesk-yorv-helper.debug
# -e <program>`). They are nine tenths of a program's size, and the programs
# read each other whole for their digests: the shell the helper at its first
# connection, the helper the shell and the launcher, the launcher the helper
# when that runs from another file. Debug and sanitized builds keep them in
# place for the sanitizers' stack traces.
set(YORV_DEBUG_INFO_DIR "${CMAKE_BINARY_DIR}/debug-info")
function(yorv_bundle_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${YORV_BUNDLE_MACOS}")
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR YORV_SANITIZE OR YORV_FUZZ OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(_debug "${YORV_DEBUG_INFO_DIR}/${target}.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${YORV_DEBUG_INFO_DIR}"
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${_debug}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-debug "--add-gnu-debuglink=${_debug}" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()

# The helper's systemd user units, kept in the bundle's resources for the app
# to register: "<bundle id>.helper.socket" and "<bundle id>.helper.service".
set(YORV_HELPER_LABEL "${YORV_BUNDLE_ID}.helper")
set(HELPER_EXECUTABLE "@HELPER_EXECUTABLE@")  # filled in by the app when it registers the unit
configure_file("${CMAKE_SOURCE_DIR}/Resources/systemd/helper.socket.in"
               "${YORV_BUNDLE_RESOURCES}/systemd/${YORV_HELPER_LABEL}.socket" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/Resources/systemd/helper.service.in"
               "${YORV_BUNDLE_RESOURCES}/systemd/${YORV_HELPER_LABEL}.service" @ONLY)
unset(HELPER_EXECUTABLE)
