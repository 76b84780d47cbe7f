# The Brotli embedder and the table of front-end files it generates.
add_executable(sorvanta_embed ${CMAKE_SOURCE_DIR}/tools/embed.cpp)
target_link_libraries(sorvanta_embed PRIVATE PkgConfig::BROTLIENC)

# sorvanta_embed_dir(<library> <namespace> <folder> [DEPENDS <files...>]): a static library
# whose one source is the generated table `<namespace>::table()` of every file under <folder>.
function(sorvanta_embed_dir library ns folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/${library}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND sorvanta_embed --namespace ${ns} --output ${out} ${folder}
    DEPENDS sorvanta_embed ${ARG_DEPENDS}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${library} STATIC ${out})
  target_link_libraries(${library} PRIVATE sorvanta_base)
endfunction()

set(SORVANTA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
if(EXISTS ${SORVANTA_UI_DIR}/package.json)
  find_program(NPM npm REQUIRED)
  file(GLOB_RECURSE UI_INPUTS CONFIGURE_DEPENDS
       ${SORVANTA_UI_DIR}/src/* ${SORVANTA_UI_DIR}/public/* ${SORVANTA_UI_DIR}/scripts/*)
  file(GLOB UI_TOP CONFIGURE_DEPENDS ${SORVANTA_UI_DIR}/*.json ${SORVANTA_UI_DIR}/*.html
       ${SORVANTA_UI_DIR}/*.js ${SORVANTA_UI_DIR}/*.ts ${SORVANTA_UI_DIR}/*.mjs)
  # The page's declarations of the bridge are generated from contract/ by the build.
  file(GLOB UI_CONTRACT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/contract/*.json)
  set(UI_STAMP ${CMAKE_BINARY_DIR}/generated/ui_dist.stamp)
  # The page opens the maker's web site too and shows the program's version: a changed
  # address or version rebuilds the front end.
  set(UI_SITE ${CMAKE_BINARY_DIR}/generated/ui_site.txt)
  file(CONFIGURE OUTPUT ${UI_SITE} CONTENT "${SORVANTA_MAKER_WEB_ADDRESS}\n${SORVANTA_VERSION_SHOWN}\n")
  add_custom_command(
    OUTPUT ${UI_STAMP}
    COMMAND sh -c "[ -d node_modules ] || ${NPM} ci --no-audit --no-fund --loglevel=error"
    COMMAND ${CMAKE_COMMAND} -E env SORVANTA_MAKER_WEB_ADDRESS=${SORVANTA_MAKER_WEB_ADDRESS}
            SORVANTA_VERSION_SHOWN=${SORVANTA_VERSION_SHOWN} ${NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
    WORKING_DIRECTORY ${SORVANTA_UI_DIR}
    DEPENDS ${UI_INPUTS} ${UI_TOP} ${UI_CONTRACT} ${UI_SITE}
    COMMENT "Building the front end (npm run build)"
    VERBATIM)
  sorvanta_embed_dir(sorvanta_ui_files ui_files ${SORVANTA_UI_DIR}/dist DEPENDS ${UI_STAMP})
else()
  file(GLOB_RECURSE PAGE_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/pages/*)
  sorvanta_embed_dir(sorvanta_ui_files ui_files ${CMAKE_SOURCE_DIR}/tests/e2e/pages DEPENDS ${PAGE_INPUTS})
endif()
