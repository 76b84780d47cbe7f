# The front end's tests: Vitest (texts, themes, command wrappers, stores) and the browser tests
# (playwright-core driving Debian's Chromium against the built page with a mock bridge).
# scripts/bootstrap has run `npm ci` in ui/.
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  add_test(NAME ui_vitest COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:unit)
  add_test(NAME ui_playwright COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:e2e)
  set_tests_properties(ui_vitest ui_playwright PROPERTIES TIMEOUT 600)
  # Vitest and the browser tests each start several processes: keep them from running together.
  set_tests_properties(ui_vitest ui_playwright PROPERTIES RESOURCE_LOCK ui_node)
endif()

# The real window: the built page in the program's window under Xvfb.
if(TARGET test_ui_window)
  target_link_libraries(test_ui_window PRIVATE sorvanta_ui_files)
  target_compile_definitions(test_ui_window PRIVATE PLAYER_BIN="$<TARGET_FILE:sorvanta-player>")
  add_dependencies(test_ui_window sorvanta-player)
  # The program with a driver that works its page from inside (the soak and the page's recovery).
  add_executable(page_driver_app ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_driver_app.cpp)
  target_link_libraries(page_driver_app PRIVATE sorvanta_shell sorvanta_ui_files)
  target_compile_definitions(test_ui_window PRIVATE PAGE_DRIVER_APP="$<TARGET_FILE:page_driver_app>")
  add_dependencies(test_ui_window page_driver_app)
endif()
