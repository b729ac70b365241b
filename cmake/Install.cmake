# Installation in the usual places of a Linux desktop, and the Debian package
# made from it (scripts/make-deb.sh).
#
#   bin/                               velmora, velmora-cli
#   libexec/velmora/                   velmora-decode, the decode helper
#   share/velmora/                     Languages, help (the window finds them
#                                      from bin/ as ../share/velmora)
#   share/applications/velmora.desktop with the media types of our readers
#   share/metainfo/                    AppStream metadata
#   share/icons/hicolor/               the icon, SVG and PNG
#   share/man/man1/                    pages made from the programs' --help
#   share/bash-completion, share/zsh   completion of velmora-cli

include(GNUInstallDirs)

# The version the programs print is the package's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/apptexts.cpp version_line REGEX "AppVersion = \"[0-9.]+\"")
if(NOT version_line MATCHES "\"([0-9.]+)\"")
  message(FATAL_ERROR "The program's version was not found in src/app/apptexts.cpp")
endif()
set(VELMORA_VERSION ${CMAKE_MATCH_1})
# The date of that release, for the AppStream metadata; change it with the version.
set(VELMORA_RELEASE_DATE 2026-12-13)
set(VELMORA_APPSTREAM_ID org.velmora.velmora)
set(VELMORA_DOCS_URL "https://velmora.invalid/docs" CACHE STRING
    "Web address where the docs/ folder is published (the AppStream screenshot is read from there)")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_default share/zsh/vendor-completions)
else()
  set(zsh_default share/zsh/site-functions)
endif()
set(VELMORA_ZSH_COMPLETION_DIR ${zsh_default} CACHE STRING "Where zsh finds completion functions")
option(VELMORA_GZIP_MAN_PAGES "Install the manual pages gzipped, as Debian packages have them" OFF)

set(data ${PROJECT_SOURCE_DIR}/data)
set(gen ${PROJECT_BINARY_DIR}/install)
file(MAKE_DIRECTORY ${gen})

# --- The media types of the readers -----------------------------------------

add_library(velmora_mimetable STATIC ${PROJECT_SOURCE_DIR}/tools/mimelist/mimetable.cpp)
target_include_directories(velmora_mimetable PUBLIC ${PROJECT_SOURCE_DIR}/tools/mimelist)
target_compile_options(velmora_mimetable PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_mimetable PUBLIC velmora_codecs)
add_executable(velmora-mimelist ${PROJECT_SOURCE_DIR}/tools/mimelist/main.cpp)
target_compile_options(velmora-mimelist PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora-mimelist PRIVATE velmora_mimetable)

# The metainfo template holds both the build's values and the generator's
# placeholders; the latter must come through configure_file unchanged.
set(MIME_TYPE "@MIME_TYPE@")
set(MIME_TYPES "@MIME_TYPES@")
set(VELMORA_SCREENSHOT_URL "${VELMORA_DOCS_URL}/window-en.png")
configure_file(${data}/desktop/velmora.metainfo.xml.in ${gen}/metainfo.xml.in @ONLY)

set(desktop_file ${gen}/velmora.desktop)
set(metainfo_file ${gen}/${VELMORA_APPSTREAM_ID}.metainfo.xml)
add_custom_command(OUTPUT ${desktop_file}
  COMMAND velmora-mimelist ${data}/desktop/velmora.desktop.in ${desktop_file}
  DEPENDS velmora-mimelist ${data}/desktop/velmora.desktop.in
  COMMENT "Listing the readable media types in velmora.desktop"
  VERBATIM)
add_custom_command(OUTPUT ${metainfo_file}
  COMMAND velmora-mimelist ${gen}/metainfo.xml.in ${metainfo_file}
  DEPENDS velmora-mimelist ${gen}/metainfo.xml.in
  COMMENT "Listing the readable media types in the AppStream metadata"
  VERBATIM)
set(generated ${desktop_file} ${metainfo_file})

# --- Manual pages from the programs' own help ---------------------------------

find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(FATAL_ERROR "help2man not found: install help2man (scripts/install-deps.sh does)")
endif()
# help2man <program> <page> <one-line description>
function(velmora_man_page program page description)
  configure_file(${data}/man/${program}.h2m.in ${gen}/${program}.h2m @ONLY)
  add_custom_command(OUTPUT ${gen}/${page}
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${description}
            --include=${gen}/${program}.h2m --output=${gen}/${page} $<TARGET_FILE:${program}>
    DEPENDS ${program} ${gen}/${program}.h2m
    COMMENT "Writing the manual page ${page}"
    VERBATIM)
  set(installed ${gen}/${page})
  if(VELMORA_GZIP_MAN_PAGES)
    # -n: no name or time stamp inside, so equal pages give equal bytes.
    add_custom_command(OUTPUT ${gen}/${page}.gz
      COMMAND gzip -9 -n -k -f ${gen}/${page}
      DEPENDS ${gen}/${page}
      VERBATIM)
    set(installed ${gen}/${page}.gz)
  endif()
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(generated ${generated} ${installed} PARENT_SCOPE)
endfunction()
if(TARGET velmora-cli)
  velmora_man_page(velmora-cli velmora-cli.1 "turn pictures into one PDF document from the command line")
endif()
if(TARGET velmora)
  velmora_man_page(velmora velmora.1 "turn pictures into one PDF document in a window")
endif()

add_custom_target(velmora_install_files ALL DEPENDS ${generated})

# --- What goes where ----------------------------------------------------------

# The decode helper both programs run the outside libraries' readers in.
install(TARGETS velmora-decode RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/velmora)
if(TARGET velmora-cli)
  install(TARGETS velmora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${data}/completion/velmora-cli.bash DESTINATION share/bash-completion/completions
          RENAME velmora-cli)
  install(FILES ${data}/completion/_velmora-cli DESTINATION ${VELMORA_ZSH_COMPLETION_DIR})
endif()
# The menu entry, its icon and the metadata describe the window.
if(TARGET velmora)
  install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${data}/Languages ${data}/help DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora)
  install(FILES ${desktop_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${metainfo_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(DIRECTORY ${data}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
  install(FILES ${data}/icons/velmora.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
# The README with the screenshots it shows.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora
        FILES_MATCHING PATTERN "*.png")

# --- The Debian package -------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${VELMORA_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora developers <maintainers@velmora.invalid>" CACHE STRING
    "Maintainer of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn pictures and scans into one PDF document")
set(CPACK_PACKAGE_DESCRIPTION "Velmora collects pictures in a window and writes them into one PDF document,
one page per picture or frame, with a choice of paper, margins, placement and
compression (JPEG for photos, CCITT group 4 for black-and-white scans).
It reads JPEG, PNG, TIFF, BMP, GIF and many other picture formats, multi-page
and animated files page by page. velmora-cli does the same from the command
line.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies are those of the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme")
set(CPACK_STRIP_FILES ON)
include(CPack)

if(VELMORA_BUILD_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${PROJECT_BINARY_DIR}/tests/install)
endif()
