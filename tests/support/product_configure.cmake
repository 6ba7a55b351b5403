# What the tests of the product file's fields share: cmake/product.cmake run, as the configure
# step runs it, on a copy of the shipped product file with one field changed.
#   include(${SOURCE_DIR}/tests/support/product_configure.cmake)   (SOURCE_DIR, WORK_DIR set)
file(READ ${SOURCE_DIR}/product/tamrisk-clipway/product.json _shipped_product)

# Configures a product whose `field` is the JSON `value` ("absent": left out) in WORK_DIR/<name>.
# Sets in the caller: _rc and _out (both streams) of the step, and _header, the generated file.
function(configure_product_with name field value)
  set(_dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${_dir})
  if(value STREQUAL "absent")
    string(JSON _json REMOVE "${_shipped_product}" ${field})
  else()
    string(JSON _json SET "${_shipped_product}" ${field} "${value}")
  endif()
  file(WRITE ${_dir}/product/p/product.json "${_json}")
  file(COPY ${SOURCE_DIR}/cmake/product_config.h.in DESTINATION ${_dir}/cmake)
  execute_process(COMMAND ${CMAKE_COMMAND} -DKESTREL_PRODUCT=p -P ${SOURCE_DIR}/cmake/product.cmake
                  WORKING_DIRECTORY ${_dir} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _out)
  set(_rc ${_rc} PARENT_SCOPE)
  set(_out "${_out}" PARENT_SCOPE)
  set(_header ${_dir}/generated/kestrel/product_config.h PARENT_SCOPE)
endfunction()

# After configure_product_with: the step must have stopped with a message that names `field`.
function(expect_product_refused name field)
  if(_rc EQUAL 0 OR NOT _out MATCHES "${field}")
    message(SEND_ERROR "${name}: expected an error naming ${field}, got ${_rc}: ${_out}")
  endif()
endfunction()
