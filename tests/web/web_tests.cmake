# The web page in a real browser: Debian's chromium through chromium-driver
# and python3-selenium, against qz-server on emulated boards. Screenshots go
# to web-artifacts in the build tree (kept by CI).
set(QZ_CHROMIUM /usr/bin/chromium CACHE FILEPATH "Chromium for the browser tests of the web page")
set(QZ_CHROMEDRIVER /usr/bin/chromedriver CACHE FILEPATH "chromium-driver for the browser tests")
if(NOT TARGET qz-server OR CMAKE_CROSSCOMPILING)
  return()
endif()
execute_process(COMMAND /usr/bin/python3 -c "import selenium, numpy, pytest" RESULT_VARIABLE _selenium
                OUTPUT_QUIET ERROR_QUIET)
if(NOT _selenium EQUAL 0 OR NOT EXISTS ${QZ_CHROMIUM} OR NOT EXISTS ${QZ_CHROMEDRIVER})
  message(FATAL_ERROR "The web page's browser tests need chromium, chromium-driver and python3-selenium "
          "(scripts/deps.sh), or -DQZ_BUILD_TESTS=OFF")
endif()
set(QZ_WEB_ARTIFACTS ${CMAKE_BINARY_DIR}/web-artifacts)
file(MAKE_DIRECTORY ${QZ_WEB_ARTIFACTS})
add_test(NAME web_page_in_chromium
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --rootdir ${CMAKE_CURRENT_SOURCE_DIR}/web
                 ${CMAKE_CURRENT_SOURCE_DIR}/web
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(web_page_in_chromium PROPERTIES TIMEOUT 600 ENVIRONMENT
  "QZ_SIM_CLI=$<TARGET_FILE:qz-sim>;QZ_SERVER_BIN=$<TARGET_FILE:qz-server>;QZ_WEB_ARTIFACTS=${QZ_WEB_ARTIFACTS};QZ_CHROMIUM=${QZ_CHROMIUM};QZ_CHROMEDRIVER=${QZ_CHROMEDRIVER};PYTHONDONTWRITEBYTECODE=1")
