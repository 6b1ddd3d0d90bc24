# Makes the Windows packages of Sonivera (run by the sonivera_windows_packages
# target of the cross build, with cmake -P):
#   DIST/sonivera-VERSION-win32.zip        the programs, the bank, a
#                                          sonivera.cfg naming it, README.txt
#                                          (and the licence) as Windows text
#   DIST/sonivera-VERSION-win32-setup.exe  the NSIS installer of the same files
# Variables: VERSION WINDOW_PROGRAM COMMAND_PROGRAM BANK SONG README LICENCE
# (may be empty) INSTALLER_SCRIPT MAKENSIS STRIP (may be empty) WORK DIST.
cmake_minimum_required(VERSION 3.20)

foreach(required VERSION WINDOW_PROGRAM COMMAND_PROGRAM BANK SONG README INSTALLER_SCRIPT WORK DIST)
  if(NOT ${required})
    message(FATAL_ERROR "windows-packages.cmake: ${required} is not set")
  endif()
endforeach()
if(NOT MAKENSIS)
  message(FATAL_ERROR "makensis not found: install Debian's nsis")
endif()

set(name sonivera-${VERSION}-win32)
set(stage ${WORK}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage} ${DIST})

file(COPY ${WINDOW_PROGRAM} ${COMMAND_PROGRAM} ${BANK} ${SONG} DESTINATION ${stage})
# The packages carry the programs without their debugging information.
if(STRIP)
  foreach(program ${WINDOW_PROGRAM} ${COMMAND_PROGRAM})
    get_filename_component(program_name ${program} NAME)
    execute_process(COMMAND ${STRIP} --strip-debug ${stage}/${program_name} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${STRIP} failed on ${program_name}")
    endif()
  endforeach()
endif()

# windows_text(SOURCE NAME): SOURCE's text with Windows line ends.
function(windows_text source target_name)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${stage}/${target_name} "${text}")
endfunction()

get_filename_component(bank_name ${BANK} NAME)
file(WRITE ${stage}/sonivera.cfg.txt
"# The instruments of Sonivera95 and sonivera.exe: the General MIDI bank
# beside this file. Name another SoundFont here to play with it instead.
soundfont ${bank_name}
")
windows_text(${stage}/sonivera.cfg.txt sonivera.cfg)
file(REMOVE ${stage}/sonivera.cfg.txt)
windows_text(${README} README.txt)
if(LICENCE)
  get_filename_component(licence_name ${LICENCE} NAME_WE)
  windows_text(${LICENCE} ${licence_name}.txt)
endif()

# The same time stamp on every file, so that the archive depends only on
# what it holds.
set(zip ${DIST}/${name}.zip)
file(REMOVE ${zip})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip "--mtime=2000-01-01 00:00:00 UTC" ${name}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the ZIP could not be written (${status})")
endif()
message(STATUS "Wrote ${zip}")

# The installer installs the staged files and its uninstaller removes the
# same list, written here once for both.
file(GLOB staged RELATIVE ${stage} ${stage}/*)
list(SORT staged)
set(install_lines "")
set(remove_lines "")
foreach(file ${staged})
  string(APPEND install_lines "  File \"${stage}/${file}\"\n")
  string(APPEND remove_lines "  Delete \"$INSTDIR\\${file}\"\n")
endforeach()
set(file_list ${WORK}/installed-files.nsh)
file(WRITE ${file_list} "; Written by cmake/windows-packages.cmake: the files of the installer.
!macro INSTALL_FILES
${install_lines}!macroend
!macro REMOVE_FILES
${remove_lines}!macroend
")

set(setup ${DIST}/${name}-setup.exe)
execute_process(
  COMMAND ${MAKENSIS} -V2 -DVERSION=${VERSION} -DFILE_LIST=${file_list} -DOUTFILE=${setup} ${INSTALLER_SCRIPT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "makensis failed (${status})")
endif()
message(STATUS "Wrote ${setup}")
