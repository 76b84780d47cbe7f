# The meter tests cross-check against libebur128 (tests and benchmarks only).
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
foreach(t test_audio_meter)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE PkgConfig::EBUR128)
  endif()
endforeach()
