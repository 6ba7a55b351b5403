# Runs cmake/product.cmake on copies of the shipped product file whose "seedBundles" differ: the
# bundle paths a maker may write must reach the generated constants unchanged, anything else (a
# relative path with folders, a step out, no bundle at the end, a quote that would end the C++
# text) must stop the configure step.
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> -P product_seeds_test.cmake
include(${SOURCE_DIR}/tests/support/product_configure.cmake)

# case: <name> <JSON value or "absent"> <expected: ok:<count>[:<a path it must hold>] | error>
function(_case name value expected)
  configure_product_with(${name} seedBundles "${value}")
  if(expected STREQUAL "error")
    expect_product_refused(${name} seedBundles)
    return()
  endif()
  if(NOT _rc EQUAL 0)
    message(SEND_ERROR "${name}: configure failed: ${_out}")
    return()
  endif()
  string(REPLACE ":" ";" _expected "${expected}")
  list(GET _expected 1 _count)
  file(READ ${_header} _text)
  if(NOT _text MATCHES "std::array<std::string_view, ${_count}> kSeedBundles")
    message(SEND_ERROR "${name}: expected ${_count} seed bundles in ${_header}")
  endif()
  list(LENGTH _expected _parts)
  if(_parts GREATER 2)
    list(GET _expected 2 _path)
    string(FIND "${_text}" "\"${_path}\"," _at)
    if(_at LESS 0)
      message(SEND_ERROR "${name}: \"${_path}\" is not in ${_header}")
    endif()
  endif()
endfunction()

_case(absent absent ok:0)
_case(empty "[]" ok:0)
_case(absolute "[\"/Applications/Tamrisk Other.app\"]" "ok:1:/Applications/Tamrisk Other.app")
_case(home "[\"{home}/Applications/Tamrisk Other.app\", \"/Applications/B.app\"]"
      "ok:2:{home}/Applications/Tamrisk Other.app")
_case(name_alone "[\"Tamrisk Other.app\"]" "ok:1:Tamrisk Other.app")
_case(not_an_array "\"/Applications/Tamrisk Other.app\"" error)
_case(a_number "[1]" error)
_case(relative_with_folders "[\"Applications/Other.app\"]" error)
_case(step_out "[\"/Applications/../etc/Other.app\"]" error)
_case(home_step_out "[\"{home}/../other/Other.app\"]" error)
_case(not_a_bundle "[\"/Applications/Other\"]" error)
_case(just_the_ending "[\".app\"]" error)
_case(a_quote "[\"/Applications/O\\\"ther.app\"]" error)
_case(a_line_break "[\"/Applications/O\\nther.app\"]" error)
