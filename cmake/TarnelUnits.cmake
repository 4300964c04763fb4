# A unit's name prefix decides its library, so source/Lib stays flat as the unit names ask.
# First matching rule wins; anything unmatched belongs to the core library.
set(TARNEL_UNIT_RULES
  "ui:^TNL_frm"
  "ui:^Tarnel\\.UI\\."
  "ui:^Tarnel\\.Dialogs\\."
  "ui:^Tarnel\\.Database\\.Edit"
  "jobs:^Tarnel\\.Database\\.Firebird\\.BackupRestore"
  "jobs:^Tarnel\\.ReportsAndExports"
  "discovery:^Tarnel\\.Network\\.HostDiscovery"
  "discovery:^Tarnel\\.Network\\.DNS"
  "discovery:^Tarnel\\.Network\\.SNMP"
  "db:^Tarnel\\.Database\\."
  "db:^Tarnel\\.Lists\\.Database"
)

# Each platform stand-in folder and the library it belongs to.
set(TARNEL_PLATFORM_RULES
  "FirebirdClient:db"
  "Registry:core"
  "Process:core"
  "ServiceControl:core"
  "TaskScheduler:taskscheduler"
  "MibDatabase:discovery"
  "ReportEngine:jobs"
  "DataExport:jobs"
)

function(tarnel_library_of_unit filename out)
  foreach(rule IN LISTS TARNEL_UNIT_RULES)
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 lib)
    list(GET parts 1 pattern)
    if(filename MATCHES "${pattern}")
      set(${out} ${lib} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} core PARENT_SCOPE)
endfunction()

# Fills TARNEL_SOURCES_<lib> for every library from source/Lib, source/Lib/forms and source/platform.
function(tarnel_collect_sources)
  set(root ${PROJECT_SOURCE_DIR}/source)
  file(GLOB lib_files CONFIGURE_DEPENDS ${root}/Lib/*.cpp ${root}/Lib/*.h
                                        ${root}/Lib/forms/*.cpp ${root}/Lib/forms/*.h ${root}/Lib/forms/*.ui)
  foreach(f IN LISTS lib_files)
    get_filename_component(name ${f} NAME)
    tarnel_library_of_unit(${name} lib)
    list(APPEND sources_${lib} ${f})
  endforeach()
  foreach(rule IN LISTS TARNEL_PLATFORM_RULES)
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 folder)
    list(GET parts 1 lib)
    file(GLOB_RECURSE pf CONFIGURE_DEPENDS ${root}/platform/${folder}/*.cpp ${root}/platform/${folder}/*.h
                                            ${root}/platform/${folder}/*.ui)
    list(APPEND sources_${lib} ${pf})
  endforeach()
  foreach(lib core db discovery jobs ui taskscheduler)
    set(TARNEL_SOURCES_${lib} ${sources_${lib}} PARENT_SCOPE)
  endforeach()
endfunction()

# A library with the given sources; one not yet holding any code still exists, so dependents link.
function(tarnel_add_library target sources)
  set(srcs ${sources})
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${stub} "// ${target} holds no code yet\n")
    list(APPEND sources ${stub})
  endif()
  add_library(${target} STATIC ${sources})
  tarnel_autogen_follows_sources(${target} "${sources}")
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/source/Lib ${PROJECT_SOURCE_DIR}/source/Lib/forms ${PROJECT_SOURCE_DIR}/source/platform
    ${PROJECT_BINARY_DIR}/generated)
  set_target_properties(${target} PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON
                        AUTOUIC_SEARCH_PATHS ${PROJECT_SOURCE_DIR}/source/Lib/forms)
endfunction()

# Ninja's autogen step does not rerun when a globbed header joins a target, so a new Q_OBJECT header would
# go without moc until a clean build. When a target's source list changes, its autogen stamp is dropped.
function(tarnel_autogen_follows_sources target sources)
  string(SHA1 hash "${sources}")
  set(record ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.sha1)
  set(previous "")
  if(EXISTS ${record})
    file(READ ${record} previous)
  endif()
  if(NOT previous STREQUAL hash)
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    file(WRITE ${record} "${hash}")
  endif()
endfunction()
