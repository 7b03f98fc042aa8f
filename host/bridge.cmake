# The web view bridge: WebKitGTK for the program, and the page's files (ui/)
# embedded into it at build time.
include(${CMAKE_CURRENT_LIST_DIR}/ui_embed.cmake)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
target_link_libraries(teqo_ledrix PRIVATE PkgConfig::WEBKIT)
teqo_embed_ui_folder(teqo_ledrix ${CMAKE_CURRENT_BINARY_DIR}/ui_embedded_files.cpp ${CMAKE_SOURCE_DIR}/ui)
# The bridge's GTK side (host/bridge/) joins the program once the window it lives in
# and the estimator it starts are built; until then the window's weak stand-ins
# answer for it.
file(GLOB BRIDGE_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bridge/*.cpp)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/host_window.cpp AND EXISTS ${CMAKE_SOURCE_DIR}/lineest/estimator/real_estimator.cpp)
  target_sources(teqo_ledrix PRIVATE ${BRIDGE_GTK_SOURCES})
endif()
