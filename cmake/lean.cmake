# How the code is compiled and linked so that a download's resident memory stays small
# (bench/rss.sh measures it against curl's). The kernel maps a library's or an executable's pages
# in blocks around each one touched, and relocates every shared library whole at start-up, so
# what counts is how much code lies near the code a run uses and how many libraries it loads.
#
# - kestrel_spdlog: spdlog and fmt compiled into the code that logs (their header-only forms)
#   rather than loaded as libspdlog/libfmt, of which a run uses a few functions. For every
#   build, so that the sanitizer builds test the same code.
# - kestrel_yaml_cpp: yaml-cpp linked statically when its archive is installed: only the parts
#   the feed reader uses come along.
# - With KESTREL_LEAN_LINK (on, except in the sanitizer and fuzz builds), every function and
#   object in a section of its own, and the linker drops the ones nothing refers to.
# - kestrel_link_lean(TARGET): also libstdc++ and libgcc linked statically, for an executable
#   that loads no C++ library (kestrel-feed). The installer app loads WebKitGTK, which brings
#   libstdc++.so along in any case; a second, static copy there would only add to it.
# - kestrel_compile_cold_for_size(): in a release build, the code that runs a few times per
#   request or per file (settings, paths, the HTTP client's set-up, the feed, the install steps,
#   the tool's verbs) is optimised for size; the code that touches every byte (download, stream)
#   stays optimised for speed. Called once every target exists.

add_library(kestrel_spdlog INTERFACE)
target_link_libraries(kestrel_spdlog INTERFACE spdlog::spdlog_header_only fmt::fmt-header-only)

find_library(KESTREL_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a
             DOC "yaml-cpp's static archive, linked instead of the shared library when found")
add_library(kestrel_yaml_cpp INTERFACE)
if(KESTREL_YAML_CPP_ARCHIVE)
  target_link_libraries(kestrel_yaml_cpp INTERFACE ${KESTREL_YAML_CPP_ARCHIVE})
  target_include_directories(kestrel_yaml_cpp SYSTEM INTERFACE
                             $<TARGET_PROPERTY:yaml-cpp,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  target_link_libraries(kestrel_yaml_cpp INTERFACE yaml-cpp)
endif()

option(KESTREL_LEAN_LINK
       "Drop unused sections, optimise cold code for size, link kestrel-feed's C++ runtime statically"
       ON)
if(KESTREL_SANITIZE OR KESTREL_FUZZ)
  set(KESTREL_LEAN_LINK OFF)
endif()
if(KESTREL_LEAN_LINK)
  add_compile_options(-ffunction-sections -fdata-sections)
  if(APPLE)
    add_link_options(-Wl,-dead_strip)
  else()
    add_link_options(-Wl,--gc-sections)
  endif()
endif()

# macOS has libc++ in the system, always loaded; there is nothing to link statically.
function(kestrel_link_lean target)
  if(KESTREL_LEAN_LINK AND NOT APPLE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

function(kestrel_compile_cold_for_size)
  if(NOT KESTREL_LEAN_LINK)
    return()
  endif()
  foreach(_target kestrel_core kestrel_system kestrel_net kestrel_feed kestrel_install kestrel-feed)
    if(TARGET ${_target})
      target_compile_options(${_target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-Os>)
    endif()
  endforeach()
endfunction()
