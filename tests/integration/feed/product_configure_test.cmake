# Configures a small project that includes cmake/product.cmake, as the build does, on copies of the
# template: a good one generates the derived names; a bad one stops the configure step with lines
# naming the file, the field and the rule; a retyped derived name is read with a warning.
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator> -P <this file>
file(READ ${SOURCE_DIR}/product/template/product.json _template)

function(_configure name json out_rc out_text)
  set(_src ${WORK_DIR}/${name}/src)
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  file(COPY ${SOURCE_DIR}/product/template/ DESTINATION ${_src}/product/p)
  file(WRITE ${_src}/product/p/product.json "${json}")
  file(COPY ${SOURCE_DIR}/product/product.schema.json DESTINATION ${_src}/product)
  file(COPY ${SOURCE_DIR}/cmake/product.cmake ${SOURCE_DIR}/cmake/product_config.h.in
       DESTINATION ${_src}/cmake)
  file(COPY ${SOURCE_DIR}/tools/kestrel-feed/product_schema.h
            ${SOURCE_DIR}/tools/kestrel-feed/product_schema.cpp
            ${SOURCE_DIR}/tools/kestrel-feed/product_check_main.cpp
       DESTINATION ${_src}/tools/kestrel-feed)
  file(WRITE ${_src}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.25)\nproject(product_check CXX)\n"
       "find_package(nlohmann_json REQUIRED)\nset(KESTREL_PRODUCT p)\n"
       "include(cmake/product.cmake)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${_src} -B ${WORK_DIR}/${name}/build
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${out_rc} ${_rc} PARENT_SCOPE)
  set(${out_text} "${_out}" PARENT_SCOPE)
endfunction()

function(_expect name text needle)
  string(FIND "${text}" "${needle}" _at)
  if(_at EQUAL -1)
    message(SEND_ERROR "${name}: expected \"${needle}\" in:\n${text}")
  endif()
endfunction()

# The template as it is: configured, with the names derived from appInfo.
_configure(good "${_template}" _rc _out)
if(NOT _rc EQUAL 0)
  message(SEND_ERROR "good: configure failed:\n${_out}")
else()
  file(READ ${WORK_DIR}/good/build/generated/kestrel/product_config.h _header)
  _expect(good "${_header}" "kProductName = \"Example Notes Installer\"")
  _expect(good "${_header}" "kBundleIdentifier = \"com.example.notes.installer\"")
  _expect(good "${_header}" "kChannel = \"latest\"")
  _expect(good "${_header}" "std::pair<std::string_view, std::string_view>,\n                            0>")
endif()

# Two mistakes: both named, the configure step stopped.
string(JSON _bad SET "${_template}" identity version "12")
string(JSON _bad SET "${_bad}" appResource theme "\"purple\"")
_configure(bad "${_bad}" _rc _out)
if(_rc EQUAL 0)
  message(SEND_ERROR "bad: configure succeeded:\n${_out}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_out}")
_expect(bad "${_flat}" "product/p/product.json: identity.version: must be a string (found an integer)")
_expect(bad "${_flat}" "product/p/product.json: appResource.theme: must be one of")

# A derived name typed out as it derives: read, with a warning that says so.
string(JSON _retyped SET "${_template}" identity productName "\"Example Notes Installer\"")
_configure(retyped "${_retyped}" _rc _out)
if(NOT _rc EQUAL 0)
  message(SEND_ERROR "retyped: configure failed:\n${_out}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " _flat "${_out}")
_expect(retyped "${_flat}" "CMake Warning")
_expect(retyped "${_flat}" "identity.productName: is read for one more release")
