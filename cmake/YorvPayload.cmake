# The bundle's resources besides the programs, laid out as installed:
#   Resources/pgsql/bin/*             links to the system's PostgreSQL programs
#   Resources/pgsql/lib/postgresql    link to the system's PostgreSQL module folder
#   Resources/runtime/bin/python3     link to the system's python3
#   Resources/payload/                the stand-in payload scripts, migrations and skills
find_program(YORV_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT YORV_PYTHON3)
  message(FATAL_ERROR "python3 is not installed in /usr/bin; run scripts/setup")
endif()

file(MAKE_DIRECTORY "${YORV_BUNDLE_RESOURCES}/pgsql/bin" "${YORV_BUNDLE_RESOURCES}/pgsql/lib"
     "${YORV_BUNDLE_RESOURCES}/runtime/bin")
file(GLOB _yorv_pg_tools "${YORV_PG_BINDIR}/*")
foreach(_tool ${_yorv_pg_tools})
  get_filename_component(_name "${_tool}" NAME)
  file(CREATE_LINK "${_tool}" "${YORV_BUNDLE_RESOURCES}/pgsql/bin/${_name}" SYMBOLIC)
endforeach()
file(CREATE_LINK "${YORV_PG_PKGLIBDIR}" "${YORV_BUNDLE_RESOURCES}/pgsql/lib/postgresql" SYMBOLIC)
file(CREATE_LINK "${YORV_PYTHON3}" "${YORV_BUNDLE_RESOURCES}/runtime/bin/python3" SYMBOLIC)

set(YORV_PAYLOAD_SOURCE "${PROJECT_SOURCE_DIR}/Resources/payload")
file(GLOB_RECURSE YORV_PAYLOAD_FILES CONFIGURE_DEPENDS RELATIVE "${YORV_PAYLOAD_SOURCE}"
     "${YORV_PAYLOAD_SOURCE}/*.py" "${YORV_PAYLOAD_SOURCE}/*.sql" "${YORV_PAYLOAD_SOURCE}/skills/*")
list(SORT YORV_PAYLOAD_FILES)
foreach(_file ${YORV_PAYLOAD_FILES})
  configure_file("${YORV_PAYLOAD_SOURCE}/${_file}" "${YORV_BUNDLE_RESOURCES}/payload/${_file}" COPYONLY)
endforeach()

# The payload's certificate bundle is the system's.
file(CREATE_LINK "/etc/ssl/certs/ca-certificates.crt" "${YORV_BUNDLE_RESOURCES}/payload/certifi-cacert.pem" SYMBOLIC)
