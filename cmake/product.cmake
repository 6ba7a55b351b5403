# Reads product/<KESTREL_PRODUCT>/product.json and generates the native product constants, so
# the binary and the page are built from one file and cannot drift apart.
set(KESTREL_PRODUCT_DIR ${CMAKE_SOURCE_DIR}/product/${KESTREL_PRODUCT})
set(KESTREL_PRODUCT_JSON ${KESTREL_PRODUCT_DIR}/product.json)
if(NOT EXISTS ${KESTREL_PRODUCT_JSON})
  message(FATAL_ERROR "No product file at ${KESTREL_PRODUCT_JSON}")
endif()
set(KESTREL_PRODUCT_SCHEMA ${CMAKE_SOURCE_DIR}/product/product.schema.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTREL_PRODUCT_JSON}
                                                             ${KESTREL_PRODUCT_SCHEMA})
file(READ ${KESTREL_PRODUCT_JSON} _product)

# The product file against product/product.schema.json and the rules across its fields and files,
# with the checker kestrel-feed uses (its one-file form, built and run here), so a mistake is
# named with its field before anything is generated from it.
# (Script mode, `cmake -P`, as the product file's own tests use it, cannot build: it skips this.)
function(_kestrel_check_product)
  set(_checker_dir ${CMAKE_BINARY_DIR}/product-check)
  try_run(_check_status _check_built ${_checker_dir}
          ${CMAKE_SOURCE_DIR}/tools/kestrel-feed/product_check_main.cpp
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CMAKE_SOURCE_DIR}/tools/kestrel-feed"
          LINK_LIBRARIES nlohmann_json::nlohmann_json
          CXX_STANDARD 20
          COMPILE_OUTPUT_VARIABLE _check_compile
          RUN_OUTPUT_VARIABLE _check_output
          ARGS ${KESTREL_PRODUCT_JSON} ${KESTREL_PRODUCT_SCHEMA})
  if(NOT _check_built)
    message(FATAL_ERROR "The product file checker did not build:\n${_check_compile}")
  endif()
  string(REPLACE ";" "," _check_output "${_check_output}")  # one finding, one list item
  string(REGEX MATCHALL "warning: [^\n]*" _check_warnings "${_check_output}")
  foreach(_warning IN LISTS _check_warnings)
    string(REGEX REPLACE "^warning: " "" _warning "${_warning}")
    message(WARNING "${_warning}")
  endforeach()
  if(NOT _check_status EQUAL 0)
    string(REGEX MATCHALL "error: [^\n]*" _check_errors "${_check_output}")
    list(JOIN _check_errors "\n" _check_errors)
    message(FATAL_ERROR "The product file does not pass its checks (docs/product.md):\n"
                        "${_check_errors}")
  endif()
endfunction()
if(NOT CMAKE_SCRIPT_MODE_FILE)
  _kestrel_check_product()
endif()

function(_kestrel_product_field out)
  string(JSON _value ERROR_VARIABLE _err GET "${_product}" ${ARGN})
  if(_err)
    message(FATAL_ERROR "product.json: ${_err}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

# An optional field, or `default` when the file leaves it out.
function(_kestrel_product_optional out default)
  string(JSON _value ERROR_VARIABLE _err GET "${_product}" ${ARGN})
  if(_err)
    set(_value "${default}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

_kestrel_product_field(KP_VERSION identity version)
_kestrel_product_field(KP_APP_ID appInfo appId)
_kestrel_product_field(KP_PAGE_NAME appInfo name)
_kestrel_product_field(KP_FEED_URL appInfo mac feedURL)
# Derived names: the checker has refused a file that gives them otherwise.
set(KP_PRODUCT_NAME "${KP_PAGE_NAME} Installer")
set(KP_BUNDLE_ID "${KP_APP_ID}.installer")
_kestrel_product_optional(KP_ICON logo.icns identity icon)
_kestrel_product_optional(KP_APP_NAME "${KP_PAGE_NAME}" identity applicationName)
# Hosts left out or empty: nothing is sent there.
_kestrel_product_optional(KP_FEED_HOST "" hosts feed)
_kestrel_product_optional(KP_ALT_HOST "" hosts alternateDownload)
_kestrel_product_optional(KP_BUGREPORT_HOST "" hosts bugReport)
_kestrel_product_optional(KP_EMAIL "" hosts placeholderEmail)

# Statistics hosts by business name; an empty host is left out, so nothing is posted for it.
set(KP_STATISTICS_HOSTS "")
set(KP_STATISTICS_HOST_COUNT 0)
string(JSON _stats_count ERROR_VARIABLE _stats_err LENGTH "${_product}" hosts statistics)
if(NOT _stats_err AND _stats_count GREATER 0)
  math(EXPR _last "${_stats_count} - 1")
  foreach(_i RANGE ${_last})
    string(JSON _business MEMBER "${_product}" hosts statistics ${_i})
    string(JSON _host GET "${_product}" hosts statistics ${_business})
    if(NOT _host STREQUAL "")
      string(APPEND KP_STATISTICS_HOSTS "    std::pair<std::string_view, std::string_view>{\"${_business}\", \"${_host}\"},\n")
      math(EXPR KP_STATISTICS_HOST_COUNT "${KP_STATISTICS_HOST_COUNT} + 1")
    endif()
  endforeach()
endif()

# The release channel the installer reads ("{channel}-mac.yml" in a feed folder or beside the
# installer); absent means "latest".
string(JSON KP_CHANNEL ERROR_VARIABLE _channel_err GET "${_product}" channel)
if(_channel_err)
  set(KP_CHANNEL latest)
elseif(NOT KP_CHANNEL MATCHES "^[a-z0-9][a-z0-9_-]*$" OR KP_CHANNEL MATCHES "^.................................")
  message(FATAL_ERROR "${KESTREL_PRODUCT_JSON}: channel: \"${KP_CHANNEL}\" is not a channel name "
                      "(1 to 32 lowercase letters, digits, \"-\" and \"_\")")
endif()

# Public keys that may sign the feed (Base64 of a raw 32-byte Ed25519 key each). Absent or empty:
# the installer checks no signature. A key that cannot be one fails here rather than in the field,
# where every feed would be refused. 32 bytes are 44 Base64 characters with one "=", and the last
# character before it carries two zero bits.
string(JSON _keys_type ERROR_VARIABLE _keys_err TYPE "${_product}" feedSigningKeys)
set(KP_FEED_SIGNING_KEYS "")
set(KP_FEED_SIGNING_KEY_COUNT 0)
if(NOT _keys_err)
  if(NOT _keys_type STREQUAL "ARRAY")
    message(FATAL_ERROR "product.json: feedSigningKeys must be an array of Base64 texts")
  endif()
  string(JSON _key_count LENGTH "${_product}" feedSigningKeys)
  set(KP_FEED_SIGNING_KEY_COUNT ${_key_count})
  if(_key_count GREATER 0)
    math(EXPR _last "${_key_count} - 1")
    foreach(_i RANGE ${_last})
      string(JSON _key_type TYPE "${_product}" feedSigningKeys ${_i})
      string(JSON _key GET "${_product}" feedSigningKeys ${_i})
      string(LENGTH "${_key}" _key_length)
      if(NOT _key_type STREQUAL "STRING" OR NOT _key_length EQUAL 44
         OR NOT _key MATCHES "^[A-Za-z0-9+/]*[AEIMQUYcgkosw048]=$")
        message(FATAL_ERROR "product.json: feedSigningKeys[${_i}] (\"${_key}\") is not the "
                            "Base64 of a 32-byte Ed25519 public key")
      endif()
      string(APPEND KP_FEED_SIGNING_KEYS "    \"${_key}\",\n")
    endforeach()
  endif()
endif()

# A signed feed older than what is installed is refused unless the product opts into downgrades
# ("allowDowngrade": true), for makers who withdraw a release by publishing the one before it.
string(JSON _downgrade_type ERROR_VARIABLE _downgrade_err TYPE "${_product}" allowDowngrade)
set(KP_ALLOW_DOWNGRADE false)
if(NOT _downgrade_err)
  if(_downgrade_type STREQUAL "BOOLEAN")
    string(JSON _downgrade GET "${_product}" allowDowngrade)
    if(_downgrade)
      set(KP_ALLOW_DOWNGRADE true)
    endif()
  else()
    message(FATAL_ERROR "product.json: allowDowngrade must be true or false")
  endif()
endif()

# Other bundles of the maker that seed a chunked install ("seedBundles"): an absolute path, a path
# under "{home}/", or a bundle name alone, looked for where the installer installs (docs/product.md).
# Each ends in ".app", has no "." or ".." step and nothing a C++ text would have to escape.
string(JSON _seeds_type ERROR_VARIABLE _seeds_err TYPE "${_product}" seedBundles)
set(KP_SEED_BUNDLES "")
set(KP_SEED_BUNDLE_COUNT 0)
if(NOT _seeds_err)
  if(NOT _seeds_type STREQUAL "ARRAY")
    message(FATAL_ERROR "product.json: seedBundles must be an array of bundle paths")
  endif()
  string(JSON KP_SEED_BUNDLE_COUNT LENGTH "${_product}" seedBundles)
  if(KP_SEED_BUNDLE_COUNT GREATER 0)
    math(EXPR _last "${KP_SEED_BUNDLE_COUNT} - 1")
    foreach(_i RANGE ${_last})
      string(JSON _seed_type TYPE "${_product}" seedBundles ${_i})
      string(JSON _seed GET "${_product}" seedBundles ${_i})
      if(NOT _seed_type STREQUAL "STRING"
         OR NOT _seed MATCHES "^((/|{home}/)([^/]+/)*)?[^/]+\\.app$"
         OR _seed MATCHES "(^|/)\\.\\.?(/|$)" OR _seed MATCHES "[\"\\\\]"
         OR _seed MATCHES "[\n\r\t]")
        message(FATAL_ERROR "product.json: seedBundles[${_i}] (\"${_seed}\") is not a bundle "
                            "path (\"/Applications/X.app\", \"{home}/Applications/X.app\" or "
                            "\"X.app\")")
      endif()
      string(APPEND KP_SEED_BUNDLES "    \"${_seed}\",\n")
    endforeach()
  endif()
endif()

set(KESTREL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/product_config.h.in
               ${KESTREL_GENERATED_DIR}/kestrel/product_config.h @ONLY)
