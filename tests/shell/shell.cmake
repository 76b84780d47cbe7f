# The window tests: the pages under tests/e2e/pages are embedded into their own table, loaded
# through the real scheme by the in-process window tests and by a small test program that
# runs the whole start-up (exit codes, second start).
if(TARGET sorvanta_shell)
  file(GLOB_RECURSE TEST_PAGE_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/pages/*)
  sorvanta_embed_dir(sorvanta_test_pages test_pages ${CMAKE_SOURCE_DIR}/tests/e2e/pages DEPENDS ${TEST_PAGE_INPUTS})

  add_executable(shell_test_app ${CMAKE_SOURCE_DIR}/tests/e2e/shell_test_app.cpp)
  target_link_libraries(shell_test_app PRIVATE sorvanta_shell sorvanta_test_pages)

  target_link_libraries(test_shell_window PRIVATE sorvanta_test_pages)
  target_compile_definitions(test_shell_window PRIVATE PAGE_EXTENSION_DIR="$<TARGET_FILE_DIR:sorvanta-page-extension>")
  add_dependencies(test_shell_window sorvanta-page-extension)
  target_compile_definitions(test_startup_process PRIVATE
    SHELL_TEST_APP="$<TARGET_FILE:shell_test_app>" PLAYER_BIN="$<TARGET_FILE:sorvanta-player>")
  add_dependencies(test_startup_process shell_test_app sorvanta-player)
endif()

# Tests that show windows or move the pointer share the one X display: one at a time, so that
# a full-screen window of one test never covers the drop target of another.
if(TARGET sorvanta_shell)
  set(LOCK_FILE ${CMAKE_CURRENT_BINARY_DIR}/window_tests_lock.cmake)
  file(WRITE ${LOCK_FILE} [=[
foreach(suite test_shell_window test_startup_process test_ui_window)
  # This replaces the suite's own locks (tests/shell/CMakeLists.txt), so they are named again:
  # the real window plays sound into the audio server's one null sink, whose monitor the
  # audio suites record.
  set(locks x11 x-display)
  if(suite STREQUAL "test_ui_window")
    list(APPEND locks pulse)
  endif()
  set(listing "${CMAKE_CURRENT_LIST_DIR}/${suite}[1]_tests.cmake")
  if(EXISTS "${listing}")
    file(STRINGS "${listing}" lines REGEX "^add_test\\(")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "^add_test\\(\\[=*\\[([^]]+)\\]" _ "${line}")
      set(name "${CMAKE_MATCH_1}")
      if(name AND NOT name MATCHES "Watchdog|CannotBeBuilt")
        set_tests_properties("${name}" PROPERTIES RESOURCE_LOCK "${locks}")
      endif()
    endforeach()
  endif()
endforeach()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${LOCK_FILE})
endif()
