# Removes what `cmake --install` put in place, by the list it wrote
# (install_manifest.txt in the build folder), then the program's own folders when
# they are left empty. Run through the build's `uninstall` target, with the same
# DESTDIR as the install when it had one:
#   cmake --build build --target uninstall
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no ${MANIFEST} (run cmake --install first)")
endif()
file(STRINGS "${MANIFEST}" listed)
set(folders "")
foreach(path IN LISTS listed)
  set(f "$ENV{DESTDIR}${path}")
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  endif()
  get_filename_component(dir "${f}" DIRECTORY)
  get_filename_component(leaf "${dir}" NAME)
  # Only folders that belong to the program itself: never bin/, share/ or the icon theme.
  if(leaf MATCHES "^teqo[-_]ledrix$")
    list(APPEND folders "${dir}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(dir IN LISTS folders)
  file(GLOB left "${dir}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
