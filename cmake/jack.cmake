# JACK (libjack) serves the Linux build's JACK output mode and live mode. The
# Windows build has no libjack: there both are refused with a message.
if(NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(SONIVERA_JACK QUIET IMPORTED_TARGET jack)
  endif()
  if(SONIVERA_JACK_FOUND)
    target_link_libraries(sonivera_core PUBLIC PkgConfig::SONIVERA_JACK)
    target_compile_definitions(sonivera_core PUBLIC SONIVERA_HAVE_JACK=1)
  else()
    message(WARNING "libjack not found (libjack-jackd2-dev): no JACK output and no live mode")
  endif()
endif()
