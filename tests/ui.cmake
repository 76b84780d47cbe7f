# The front end's tests: Vitest (texts, themes, command wrappers, stores) and the browser tests
# (playwright-core driving Debian's Chromium against the built page with a mock bridge).
# scripts/bootstrap has run `npm ci` in ui/.
if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  add_test(NAME ui_vitest COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:unit)
  add_test(NAME ui_playwright COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:e2e)
  # The type check of the page and its unit tests (TypeScript's strict mode, Svelte's own
  # checks); a warning fails it too.
  add_test(NAME ui_svelte_check COMMAND ${NPM_EXECUTABLE} --prefix ${CMAKE_SOURCE_DIR}/ui run --silent check)
  set_tests_properties(ui_vitest ui_playwright ui_svelte_check PROPERTIES TIMEOUT 600)
  # Vitest, the browser tests and the type check each keep several cores busy: one at a time.
  set_tests_properties(ui_vitest ui_playwright ui_svelte_check PROPERTIES RESOURCE_LOCK ui_node)
endif()

# The real window: the built page in the program's window under Xvfb.
if(TARGET test_ui_window)
  target_link_libraries(test_ui_window PRIVATE sorvanta_ui_files)
  target_compile_definitions(test_ui_window PRIVATE PLAYER_BIN="$<TARGET_FILE:sorvanta-player>")
  add_dependencies(test_ui_window sorvanta-player)
endif()
