# Builds the installer page into OUT_DIR: `npm ci` only when node_modules is missing or older than
# package-lock.json, then the Vite build. Run with
#   cmake -DPAGE_DIR=... -DOUT_DIR=... -DNPM=... -DPRODUCT=... -P build_page.cmake
foreach(_var PAGE_DIR OUT_DIR NPM PRODUCT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "build_page.cmake needs -D${_var}=...")
  endif()
endforeach()

set(ENV{KESTREL_PRODUCT} "${PRODUCT}")
# A theme picked for the browser tests must never reach the shipped page.
unset(ENV{KESTREL_THEME})

set(_installed ${PAGE_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${_installed} OR ${PAGE_DIR}/package-lock.json IS_NEWER_THAN ${_installed})
  message(STATUS "page: npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${PAGE_DIR}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PAGE_DIR} (${_rc})")
  endif()
endif()

execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${PAGE_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the page build failed in ${PAGE_DIR} (${_rc})")
endif()
foreach(_doc index.html trace.html)
  if(NOT EXISTS ${OUT_DIR}/${_doc})
    message(FATAL_ERROR "the page build wrote no ${_doc} into ${OUT_DIR}")
  endif()
endforeach()
