# The application bundle, laid out in the build tree as it is installed:
#   <Name>.app/Contents/{Info.plist,MacOS/,Resources/}
set(YORV_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${YORV_PRODUCT_NAME}.app")
set(YORV_BUNDLE_MACOS "${YORV_BUNDLE_DIR}/Contents/MacOS")
set(YORV_BUNDLE_RESOURCES "${YORV_BUNDLE_DIR}/Contents/Resources")
file(MAKE_DIRECTORY "${YORV_BUNDLE_MACOS}" "${YORV_BUNDLE_RESOURCES}")

set(YORV_PLIST_BUNDLE_ID "${YORV_BUNDLE_ID}")
configure_file("${CMAKE_SOURCE_DIR}/Resources/Info.plist.in" "${YORV_BUNDLE_DIR}/Contents/Info.plist" @ONLY)

# Puts a program into the bundle's MacOS folder.
function(yorv_bundle_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${YORV_BUNDLE_MACOS}")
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
