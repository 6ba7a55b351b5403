# Warnings for every target of the build. KESTREL_WERROR turns them into errors: off for a user's
# build (a newer compiler's new warning must not stop it), on in the CI presets.
option(KESTREL_WERROR "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
if(KESTREL_WERROR)
  add_compile_options(-Werror)
endif()

# False positives of GCC 12's flow warnings, silenced only in the files where they fire and only
# with GCC 12 (GCC 13 no longer reports them), so that a real case anywhere else still fails:
# - -Wrestrict: std::string's replace, inlined for `"text" + str`, is said to memcpy more than
#   PTRDIFF_MAX bytes onto overlapping memory, on a path its own length checks rule out.
# - -Wmaybe-uninitialized: the destructor of a std::optional<std::string> inside an aggregate
#   array is said to read the engaged flag its initializer has just set; at -Os, a
#   std::optional<char16_t> read only under its own engaged test is said to be uninitialized.
# Called once every target exists.
function(kestrel_silence_gcc12_false_positives)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    return()
  endif()
  set(_sites
      # target         source                            warning
      kestrel_system   src/system/disk.cpp               restrict
      kestrel_app      src/app/install_location.cpp      restrict
      kestrel_app      src/app/silent_display.cpp        restrict
      kestrel_embed    tools/embed/embed.cpp             restrict
      kestrel_feed     src/feed/text.cpp                 maybe-uninitialized
      test_feed_unit   tests/unit/feed/config_test.cpp   restrict
      test_install_unit tests/unit/install/events_test.cpp maybe-uninitialized)
  while(_sites)
    list(POP_FRONT _sites _target _source _warning)
    if(TARGET ${_target})
      set_property(SOURCE ${PROJECT_SOURCE_DIR}/${_source} TARGET_DIRECTORY ${_target} APPEND
                   PROPERTY COMPILE_OPTIONS -Wno-${_warning})
    endif()
  endwhile()
endfunction()
