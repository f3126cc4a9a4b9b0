# The front-end build: the settings page and the two self-contained overlay pages (Vite,
# settings/ and overlays/) into DIST, then the shell's page API script beside them. DIST is the
# folder the program embeds.
#   cmake -DSOURCE=<frontend folder> -DDIST=<output folder> [-DANALYTICS_HOST=... -DANALYTICS_KEY=...
#         -DWEBSITE_URL=... -DPAGE_ICONS=<folder of the page's icons>] -P build.cmake
# The deployment values reach the page's build in the environment (vite.config.ts).
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST}/shell)
if(NOT EXISTS ${SOURCE}/node_modules/.bin/vite)
  message(FATAL_ERROR "The front end's packages are missing from ${SOURCE}/node_modules; run ./dev setup")
endif()
find_program(NPM npm REQUIRED)
set(ENV{QUELVO_FRONTEND_DIST} ${DIST})
# The page's icons (rendered by the native build) are copied into DIST as they are.
if(DEFINED PAGE_ICONS)
  set(ENV{QUELVO_PAGE_ICONS} ${PAGE_ICONS})
endif()
# An empty value is a value too (no analytics host: no analytics), but CMake cannot put an empty
# variable into the environment, so the names that were given are listed beside them.
set(given "")
foreach(value ANALYTICS_HOST ANALYTICS_KEY WEBSITE_URL)
  if(DEFINED ${value})
    set(ENV{QUELVO_${value}} "${${value}}")
    string(APPEND given " QUELVO_${value}")
  endif()
endforeach()
set(ENV{QUELVO_DEPLOYMENT_GIVEN} "${given}")
execute_process(COMMAND ${NPM} run build --silent WORKING_DIRECTORY ${SOURCE}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The front end's build failed (${result})")
endif()
file(COPY ${SOURCE}/shell/page-api.js DESTINATION ${DIST}/shell)
