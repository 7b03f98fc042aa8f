# The first step of `cmake --install`: notes which of the folders the install
# writes into do not exist yet, and which desktop caches it will create, so that
# the uninstall removes exactly those again (and leaves what was there before).
#   DIRS_FILE  the install's destination folders, one a line, relative to the prefix
#              (written by the configure step from the install rules)
#   RECORD     the record, kept in the build folder: "dir PATH" and "file PATH" lines for
#              what the install makes, "icons PATH" and "apps PATH" for the cache folders
#   DATADIR    the data folder below the prefix (share)
# A second install adds to the record; the uninstall removes it.
if(NOT DIRS_FILE OR NOT RECORD)
  message(FATAL_ERROR "install_record.cmake needs DIRS_FILE and RECORD")
endif()
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(made "")
if(EXISTS "${RECORD}")
  file(STRINGS "${RECORD}" made)
  list(FILTER made INCLUDE REGEX "^(dir|file|icons|apps) /")
endif()
file(STRINGS "${DIRS_FILE}" dests)
foreach(dest IN LISTS dests)
  set(dir "${root}/${dest}")
  # The folder and every parent up to the prefix (the prefix too, when the install makes it).
  while(NOT IS_DIRECTORY "${dir}")
    list(APPEND made "dir ${dir}")
    get_filename_component(parent "${dir}" DIRECTORY)
    if(parent STREQUAL dir OR parent STREQUAL "" OR parent STREQUAL "/")
      break()
    endif()
    set(dir "${parent}")
  endwhile()
endforeach()
# The desktop caches the install refreshes (never into a DESTDIR): where they
# are, and whether the install creates them.
if("$ENV{DESTDIR}" STREQUAL "")
  list(APPEND made "icons ${root}/${DATADIR}/icons/hicolor" "apps ${root}/${DATADIR}/applications")
  foreach(cache "${root}/${DATADIR}/icons/hicolor/icon-theme.cache" "${root}/${DATADIR}/applications/mimeinfo.cache")
    if(NOT EXISTS "${cache}")
      list(APPEND made "file ${cache}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES made)
list(JOIN made "\n" text)
file(WRITE "${RECORD}" "${text}\n")
