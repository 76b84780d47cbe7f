# The front end's tests: Vitest (texts, themes, command wrappers, stores) and the browser tests
# (playwright-core driving Debian's Chromium against the built page with a mock bridge).
# scripts/bootstrap has run `npm ci` in ui/.
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME ui_vitest COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:unit)
  # The type check of the page and its unit tests (TypeScript's strict mode, Svelte's own
  # checks); a warning fails it too.
  add_test(NAME ui_svelte_check COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent check)
  set_tests_properties(ui_vitest ui_svelte_check PROPERTIES TIMEOUT 600)
  # Vitest and the type check each keep several cores busy: one at a time.
  set_tests_properties(ui_vitest ui_svelte_check PROPERTIES RESOURCE_LOCK ui_node)

  # The browser tests: the page is built once for them (ui_playwright_build), then each file
  # of tests/e2e is a test of its own with its own time-out; each takes two of CTest's slots
  # (the test runner and Chromium).
  add_test(NAME ui_playwright_build COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent build:e2e)
  set_tests_properties(ui_playwright_build PROPERTIES TIMEOUT 600 FIXTURES_SETUP ui_e2e_dist RESOURCE_LOCK ui_node)
  file(GLOB ui_e2e_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/tests/e2e/*.test.mjs)
  foreach(file IN LISTS ui_e2e_files)
    get_filename_component(stem ${file} NAME)
    string(REGEX REPLACE "\\.test\\.mjs$" "" stem ${stem})
    string(REPLACE "-" "_" stem ${stem})
    add_test(NAME ui_playwright_${stem} COMMAND ${NODE_EXECUTABLE} --test ${file}
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
    set_tests_properties(ui_playwright_${stem} PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED ui_e2e_dist PROCESSORS 2)
  endforeach()
endif()

# The real window: the built page in the program's window under Xvfb.
if(TARGET test_ui_window)
  target_link_libraries(test_ui_window PRIVATE sorvanta_ui_files)
  target_compile_definitions(test_ui_window PRIVATE PLAYER_BIN="$<TARGET_FILE:sorvanta-player>")
  add_dependencies(test_ui_window sorvanta-player)
  # The program with a driver that works its page from inside (the soak and the page's recovery).
  add_executable(page_driver_app ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_driver_app.cpp)
  target_link_libraries(page_driver_app PRIVATE sorvanta_shell sorvanta_ui_files)
  target_compile_definitions(page_driver_app PRIVATE PAGE_EXTENSION_DIR="$<TARGET_FILE_DIR:sorvanta-page-extension>")
  add_dependencies(page_driver_app sorvanta-page-extension)
  target_compile_definitions(test_ui_window PRIVATE PAGE_DRIVER_APP="$<TARGET_FILE:page_driver_app>")
  add_dependencies(test_ui_window page_driver_app)
endif()

# The soak of the operator's walk runs several hundred rounds in the real window (about five
# minutes here): it gets a longer time-out than the other window tests.
if(TARGET test_ui_window)
  # The window tests are registered in tests/shell: the include file goes with them.
  set(SOAK_FILE ${CMAKE_CURRENT_BINARY_DIR}/shell/window_soak_timeout.cmake)
  file(WRITE ${SOAK_FILE} [=[
set(listing "${CMAKE_CURRENT_LIST_DIR}/test_ui_window[1]_tests.cmake")
if(EXISTS "${listing}")
  file(STRINGS "${listing}" lines REGEX "^add_test\\(\\[=*\\[UiWindow\\.TheOperatorsWalk")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^add_test\\(\\[=*\\[([^]]+)\\]" _ "${line}")
    if(CMAKE_MATCH_1)
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES TIMEOUT 720)
    endif()
  endforeach()
endif()
]=])
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/shell APPEND PROPERTY TEST_INCLUDE_FILES ${SOAK_FILE})
endif()
