# The one version number of Sonivera is the project's (CMakeLists.txt). It
# reaches the programs through a generated header (sonivera_version.h) and the
# Windows programs' file properties through a VERSIONINFO resource made from
# cmake/version_info.rc.in for each program.
set(SONIVERA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sonivera_version.h.in ${SONIVERA_GENERATED_DIR}/sonivera_version.h @ONLY)

# sonivera_add_version_info(TARGET FILE_NAME DESCRIPTION): TARGET's file
# properties in Windows.
function(sonivera_add_version_info target file_name description)
  if(NOT WIN32)
    return()
  endif()
  set(SONIVERA_FILE_NAME ${file_name})
  set(SONIVERA_FILE_DESCRIPTION ${description})
  set(script ${SONIVERA_GENERATED_DIR}/${target}_version_info.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version_info.rc.in ${script} @ONLY)
  target_sources(${target} PRIVATE ${script})
endfunction()
if(WIN32)
  enable_language(RC)
endif()
