# The system's PostgreSQL server programs and module folder. The bundle's
# Resources/pgsql/bin/* link to YORV_PG_BINDIR/* and Resources/pgsql/lib/postgresql
# to YORV_PG_PKGLIBDIR; the pg tests build the same layout from them.
set(YORV_PG_MAJOR "15" CACHE STRING "PostgreSQL major version the app runs")
find_program(YORV_PG_CONFIG pg_config
  PATHS "/usr/lib/postgresql/${YORV_PG_MAJOR}/bin" NO_DEFAULT_PATH)
if(NOT YORV_PG_CONFIG)
  message(FATAL_ERROR "PostgreSQL ${YORV_PG_MAJOR} is not installed (no /usr/lib/postgresql/${YORV_PG_MAJOR}/bin/pg_config); run scripts/setup")
endif()
execute_process(COMMAND "${YORV_PG_CONFIG}" --bindir OUTPUT_VARIABLE _pg_bindir OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${YORV_PG_CONFIG}" --pkglibdir OUTPUT_VARIABLE _pg_pkglibdir OUTPUT_STRIP_TRAILING_WHITESPACE)
set(YORV_PG_BINDIR "${_pg_bindir}" CACHE PATH "PostgreSQL server programs (postgres, initdb, psql, ...)")
set(YORV_PG_PKGLIBDIR "${_pg_pkglibdir}" CACHE PATH "PostgreSQL module folder")
