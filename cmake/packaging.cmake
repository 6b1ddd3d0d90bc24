# What an install holds besides the program (see cli/CMakeLists.txt for the
# program, its bank, the example song and the manual page), and the packages:
#   sonivera_deb               the Debian package, made by CPack (Linux builds)
#   sonivera_windows_packages  the ZIP and the NSIS installer (Windows build)
# Both write into SONIVERA_DIST_DIR; scripts/package.sh builds all three.
set(SONIVERA_DIST_DIR ${PROJECT_SOURCE_DIR}/dist CACHE PATH "Where the packages are written")
set(SONIVERA_PACKAGE_CONTACT "Sonivera maintainers <maintainers@users.noreply.c-seed-3c5870c7.example>"
    CACHE STRING "Maintainer named in the packages")

set(SONIVERA_LICENCE_FILE ${PROJECT_SOURCE_DIR}/LICENSE)

# The copyright file of the documentation directory, which Debian requires of
# every package: the notice, then the licence's text.
set(SONIVERA_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/packaging/copyright)
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright.in SONIVERA_COPYRIGHT)
file(READ ${SONIVERA_LICENCE_FILE} licence_text)
string(APPEND SONIVERA_COPYRIGHT "\n${licence_text}")
file(WRITE ${SONIVERA_COPYRIGHT_FILE}.new "${SONIVERA_COPYRIGHT}")
configure_file(${SONIVERA_COPYRIGHT_FILE}.new ${SONIVERA_COPYRIGHT_FILE} COPYONLY)

if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${SONIVERA_COPYRIGHT_FILE} ${SONIVERA_LICENCE_FILE}
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # Debian's changelog of the package: one entry for this version, dated when
  # the build was configured (or at SOURCE_DATE_EPOCH), compressed without a
  # time stamp of its own.
  string(TIMESTAMP SONIVERA_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
  set(SONIVERA_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${SONIVERA_CHANGELOG}
    COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/packaging/changelog > ${SONIVERA_CHANGELOG}
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    COMMENT "Compressing the package's changelog")
  add_custom_target(sonivera_changelog ALL DEPENDS ${SONIVERA_CHANGELOG})
  install(FILES ${SONIVERA_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})

  find_program(SONIVERA_DPKG dpkg)
  if(SONIVERA_DPKG)
    execute_process(COMMAND ${SONIVERA_DPKG} --print-architecture OUTPUT_VARIABLE SONIVERA_DEB_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(SONIVERA_DEB_FILE sonivera_${PROJECT_VERSION}_${SONIVERA_DEB_ARCHITECTURE}.deb)

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME sonivera)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_VENDOR "The Sonivera developers")
    set(CPACK_PACKAGE_CONTACT ${SONIVERA_PACKAGE_CONTACT})
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "software wavetable MIDI synthesizer and MIDI-to-WAVE converter")
    file(READ ${PROJECT_SOURCE_DIR}/packaging/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_FILE_NAME ${SONIVERA_DEB_FILE})
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SONIVERA_DEB_ARCHITECTURE})
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "timgm6mb-soundfont | fluid-soundfont-gm")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    include(CPack)

    add_custom_target(sonivera_deb
      COMMAND cpack --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake -G DEB
      COMMAND ${CMAKE_COMMAND} -E make_directory ${SONIVERA_DIST_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy ${CPACK_PACKAGE_DIRECTORY}/${SONIVERA_DEB_FILE} ${SONIVERA_DIST_DIR}
      DEPENDS sonivera sonivera_data sonivera_manual_page sonivera_changelog
      COMMENT "Making ${SONIVERA_DIST_DIR}/${SONIVERA_DEB_FILE}"
      VERBATIM)
  endif()
endif()

if(WIN32 AND TARGET Sonivera95 AND TARGET sonivera)
  get_target_property(window_program_type Sonivera95 TYPE)
  if(window_program_type STREQUAL "EXECUTABLE")
    find_program(SONIVERA_MAKENSIS makensis)
    add_custom_target(sonivera_windows_packages
      COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DWINDOW_PROGRAM=$<TARGET_FILE:Sonivera95>
              -DCOMMAND_PROGRAM=$<TARGET_FILE:sonivera> -DBANK=${PROJECT_BINARY_DIR}/cli/sonivera-gm.sf2
              -DSONG=${PROJECT_BINARY_DIR}/cli/example.mid -DREADME=${PROJECT_SOURCE_DIR}/README.md
              -DLICENCE=${SONIVERA_LICENCE_FILE} -DINSTALLER_SCRIPT=${PROJECT_SOURCE_DIR}/packaging/sonivera.nsi
              -DMAKENSIS=${SONIVERA_MAKENSIS} -DSTRIP=${CMAKE_STRIP} -DWORK=${PROJECT_BINARY_DIR}/packages -DDIST=${SONIVERA_DIST_DIR}
              -P ${PROJECT_SOURCE_DIR}/cmake/windows-packages.cmake
      DEPENDS Sonivera95 sonivera sonivera_data
      COMMENT "Making the Windows ZIP and installer in ${SONIVERA_DIST_DIR}"
      VERBATIM)
  endif()
endif()
