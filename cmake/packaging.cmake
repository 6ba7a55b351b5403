# What a maker ships: the installer, the archive tool beside it, the product's resources and,
# optionally, an offline feed folder, in two layouts built from the same files.
#
#   cmake --install build/release                       the Linux folder (default prefix
#                                                       build/release/installer)
#   cmake --install build/release --component macos --prefix DIR
#                                                       the macOS bundle layout, as files
#   cmake --build build/release --target package        both as .tar.gz (CPack)
#
# Linux ("linux" component): kestrel, its window module kestrel-window.so, 7z (and its 7z.so),
# resources/, application/.
# macOS ("macos" component): "{productName}.app/Contents/{Info.plist, MacOS/kestrel, MacOS/7z,
# Resources/...}" and application/ beside the bundle, where the installer looks for it. Laid out by
# this Linux build, MacOS/ holds the window module too, so that the layout runs here; a macOS build
# has none (its shell is linked into the executable).
#
# KESTREL_OFFLINE_FEED names a folder written by `kestrel-feed make` (its *-mac.yml, their .sig
# files and the archives); it is copied as application/ into both layouts.
set(KESTREL_OFFLINE_FEED "" CACHE PATH
    "Folder made by kestrel-feed make to ship as the offline application/ feed (none if empty)")

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/installer CACHE PATH "Installer folder" FORCE)
endif()

find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Values from the product file, escaped for XML.
function(_kestrel_xml out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
_kestrel_xml(KB_PRODUCT_NAME "${KP_PRODUCT_NAME}")
_kestrel_xml(KB_BUNDLE_ID "${KP_BUNDLE_ID}")
_kestrel_xml(KB_VERSION "${KP_VERSION}")
_kestrel_xml(KB_ICON "${KP_ICON}")

set(_bundle_files ${CMAKE_BINARY_DIR}/bundle)
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${_bundle_files}/Info.plist @ONLY)

# The licence the page shows, as a file beside the installer.
string(JSON _licence ERROR_VARIABLE _licence_err GET "${_product}" licenseResource value)
if(_licence_err)
  set(_licence "")
endif()
file(GENERATE OUTPUT ${_bundle_files}/LICENSE.txt CONTENT "${_licence}\n")

# The bundle icon: the product folder's own file when it has one, else made from its logo.png.
set(_icon ${KESTREL_PRODUCT_DIR}/${KP_ICON})
if(NOT EXISTS ${_icon})
  set(_logo ${KESTREL_PRODUCT_DIR}/logo.png)
  if(NOT EXISTS ${_logo})
    message(FATAL_ERROR "${KESTREL_PRODUCT_JSON}: identity.icon: neither ${KP_ICON} nor logo.png "
                        "is in ${KESTREL_PRODUCT_DIR}")
  endif()
  set(_icon ${_bundle_files}/${KP_ICON})
  add_custom_command(OUTPUT ${_icon}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/make_icns.py ${_logo} ${_icon}
    DEPENDS ${_logo} ${CMAKE_SOURCE_DIR}/cmake/make_icns.py
    COMMENT "Making ${KP_ICON} from the product's logo.png"
    VERBATIM)
endif()
add_custom_target(kestrel_bundle_icon ALL DEPENDS ${_icon})

set(_resources ${_icon} ${_bundle_files}/LICENSE.txt)
if(EXISTS ${KESTREL_PRODUCT_DIR}/logo.png)
  list(APPEND _resources ${KESTREL_PRODUCT_DIR}/logo.png)
endif()

list(GET KESTREL_ARCHIVE_TOOL_FILES 0 _archive_tool)
set(_archive_libraries ${KESTREL_ARCHIVE_TOOL_FILES})
list(REMOVE_AT _archive_libraries 0)

# The Linux folder.
install(TARGETS kestrel RUNTIME DESTINATION . COMPONENT linux)
if(TARGET kestrel-window)
  install(TARGETS kestrel-window LIBRARY DESTINATION . COMPONENT linux)
endif()
install(PROGRAMS ${_archive_tool} DESTINATION . COMPONENT linux)
install(FILES ${_archive_libraries} DESTINATION . COMPONENT linux)
install(FILES ${_resources} DESTINATION resources COMPONENT linux)

# The macOS layout, only when asked for by its component.
set(_app "${KP_PRODUCT_NAME}.app/Contents")
install(FILES ${_bundle_files}/Info.plist DESTINATION ${_app} COMPONENT macos EXCLUDE_FROM_ALL)
install(TARGETS kestrel RUNTIME DESTINATION ${_app}/MacOS COMPONENT macos EXCLUDE_FROM_ALL)
if(TARGET kestrel-window)
  install(TARGETS kestrel-window LIBRARY DESTINATION ${_app}/MacOS COMPONENT macos
          EXCLUDE_FROM_ALL)
endif()
install(PROGRAMS ${_archive_tool} DESTINATION ${_app}/MacOS COMPONENT macos EXCLUDE_FROM_ALL)
install(FILES ${_archive_libraries} DESTINATION ${_app}/MacOS COMPONENT macos EXCLUDE_FROM_ALL)
install(FILES ${_resources} DESTINATION ${_app}/Resources COMPONENT macos EXCLUDE_FROM_ALL)

if(KESTREL_OFFLINE_FEED)
  if(NOT IS_DIRECTORY ${KESTREL_OFFLINE_FEED})
    message(FATAL_ERROR "KESTREL_OFFLINE_FEED: ${KESTREL_OFFLINE_FEED} is not a folder")
  endif()
  file(GLOB _feeds ${KESTREL_OFFLINE_FEED}/*-mac.yml)
  if(NOT _feeds)
    message(FATAL_ERROR "KESTREL_OFFLINE_FEED: ${KESTREL_OFFLINE_FEED} holds no *-mac.yml; "
                        "write one with kestrel-feed make --base-url ...")
  endif()
  # The installer reads an offline feed's files by the last name of absolute addresses only.
  foreach(_feed IN LISTS _feeds)
    file(STRINGS ${_feed} _urls REGEX "^[ \t-]*url:")
    foreach(_url IN LISTS _urls)
      if(NOT _url MATCHES "url:[ \t]*[\"']?[Hh][Tt][Tt][Pp][Ss]?://")
        message(FATAL_ERROR "KESTREL_OFFLINE_FEED: ${_feed} names its files relative to itself "
                            "(${_url}); an offline feed needs absolute addresses: write it with "
                            "kestrel-feed make --base-url ...")
      endif()
    endforeach()
  endforeach()
  foreach(_component linux macos)
    set(_exclude)
    if(_component STREQUAL "macos")
      set(_exclude EXCLUDE_FROM_ALL)
    endif()
    install(DIRECTORY ${KESTREL_OFFLINE_FEED}/ DESTINATION application COMPONENT ${_component}
            ${_exclude} FILES_MATCHING PATTERN "*-mac.yml" PATTERN "*-mac.yml.sig"
            PATTERN "*.7z" PATTERN "*.zip")
  endforeach()
endif()

# One archive per layout: "{productName}-{version}-linux.tar.gz" and "...-macos.tar.gz", each
# with one top-level folder.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME "${KP_PRODUCT_NAME}")
set(CPACK_PACKAGE_VERSION "${KP_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "${KP_PRODUCT_NAME}-${KP_VERSION}")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL linux macos)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
