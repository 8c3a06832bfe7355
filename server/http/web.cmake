# The web page's front end of qz-server: HTTP and WebSocket through
# Boost.Beast (header-only, beside Asio), JSON through nlohmann/json
# (header-only), and the page's files from server/web compiled in.
find_path(QZ_JSON_INCLUDE_DIR nlohmann/json.hpp)
if(NOT QZ_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "qz-server needs nlohmann/json: apt-get install --no-install-recommends nlohmann-json3-dev")
endif()
set(QZ_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)
set(QZ_WEB_FILES index.html scope.css scope.js)
set(_web_sources "")
foreach(f ${QZ_WEB_FILES})
  list(APPEND _web_sources ${QZ_WEB_DIR}/${f})
endforeach()
set(_assets ${CMAKE_CURRENT_BINARY_DIR}/web_assets.cpp)
string(REPLACE ";" "," _web_list "${QZ_WEB_FILES}")
add_custom_command(OUTPUT ${_assets}
  COMMAND ${CMAKE_COMMAND} -DDIR=${QZ_WEB_DIR} -DFILES=${_web_list} -DOUT=${_assets}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/http/embed_assets.cmake
  DEPENDS ${_web_sources} ${CMAKE_CURRENT_SOURCE_DIR}/http/embed_assets.cmake
  COMMENT "Embedding the web page's files" VERBATIM)
target_sources(qz-server PRIVATE
  http/host_policy.cpp http/board_panel.cpp http/scope_capture.cpp http/web_hub.cpp http/web_listener.cpp
  ${_assets})
target_include_directories(qz-server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/http)
target_include_directories(qz-server SYSTEM PRIVATE ${QZ_JSON_INCLUDE_DIR})
