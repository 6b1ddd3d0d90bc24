# The Linux sound-card output mode needs libasound; without it the mode still
# exists but reports that it is not available. The Windows one needs the
# wave-out service of winmm.
if(WIN32)
  target_link_libraries(sonivera_core PUBLIC winmm)
else()
  find_package(ALSA)
  if(ALSA_FOUND)
    target_link_libraries(sonivera_core PUBLIC ALSA::ALSA)
    target_compile_definitions(sonivera_core PUBLIC SONIVERA_HAVE_ALSA=1)
  endif()
endif()
