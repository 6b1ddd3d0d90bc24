# The compressed file outputs (FLAC, Ogg Vorbis, Ogg Opus, MP3) are encoded by
# Debian's libsndfile, which exists for Linux only: the Windows build keeps the
# modes but refuses them.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SONIVERA_SNDFILE REQUIRED IMPORTED_TARGET sndfile>=1.1)
  target_link_libraries(sonivera_core PUBLIC PkgConfig::SONIVERA_SNDFILE)
  target_compile_definitions(sonivera_core PUBLIC SONIVERA_HAVE_SNDFILE=1)
endif()
# The encoder tag names the program and its version.
target_compile_definitions(sonivera_core PRIVATE SONIVERA_VERSION="${PROJECT_VERSION}")
