# The front-end build: writes the pages and their scripts into DIST, the folder that the program
# embeds. Until the settings page has its own build, this copies the stand-in pages as they are.
#   cmake -DSOURCE=<frontend folder> -DDIST=<output folder> -P build.cmake
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST}/assets ${DIST}/shell)
file(COPY ${SOURCE}/index.html ${SOURCE}/overlay.html ${SOURCE}/result-overlay.html
     DESTINATION ${DIST})
file(GLOB _modules ${SOURCE}/src/*.js ${SOURCE}/src/*.css)
file(COPY ${_modules} DESTINATION ${DIST}/assets)
file(COPY ${SOURCE}/shell/page-api.js DESTINATION ${DIST}/shell)
