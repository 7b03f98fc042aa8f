# The web view bridge: WebKitGTK for the program, and the page's files (ui/)
# embedded into it at build time.
include(${CMAKE_CURRENT_LIST_DIR}/ui_embed.cmake)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
target_link_libraries(teqo_ledrix PRIVATE PkgConfig::WEBKIT)
teqo_embed_ui_folder(teqo_ledrix ${CMAKE_CURRENT_BINARY_DIR}/ui_embedded_files.cpp ${CMAKE_SOURCE_DIR}/ui)
# The bridge's GTK side (host/bridge/): above the window, below the program entry,
# which installs its hooks into the window.
file(GLOB BRIDGE_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bridge/*.cpp)
target_sources(teqo_ledrix PRIVATE ${BRIDGE_GTK_SOURCES})
