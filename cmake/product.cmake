# Reads product/<KESTREL_PRODUCT>/product.json and generates the native product constants, so
# the binary and the page are built from one file and cannot drift apart.
set(KESTREL_PRODUCT_DIR ${CMAKE_SOURCE_DIR}/product/${KESTREL_PRODUCT})
set(KESTREL_PRODUCT_JSON ${KESTREL_PRODUCT_DIR}/product.json)
if(NOT EXISTS ${KESTREL_PRODUCT_JSON})
  message(FATAL_ERROR "No product file at ${KESTREL_PRODUCT_JSON}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTREL_PRODUCT_JSON})
file(READ ${KESTREL_PRODUCT_JSON} _product)

function(_kestrel_product_field out)
  string(JSON _value ERROR_VARIABLE _err GET "${_product}" ${ARGN})
  if(_err)
    message(FATAL_ERROR "product.json: ${_err}")
  endif()
  set(${out} "${_value}" PARENT_SCOPE)
endfunction()

_kestrel_product_field(KP_PRODUCT_NAME identity productName)
_kestrel_product_field(KP_VERSION identity version)
_kestrel_product_field(KP_BUNDLE_ID identity bundleIdentifier)
_kestrel_product_field(KP_ICON identity icon)
_kestrel_product_field(KP_APP_NAME identity applicationName)
_kestrel_product_field(KP_FEED_HOST hosts feed)
_kestrel_product_field(KP_ALT_HOST hosts alternateDownload)
_kestrel_product_field(KP_STATS_VIDEO hosts statistics video)
_kestrel_product_field(KP_STATS_MUSIC hosts statistics music)
_kestrel_product_field(KP_STATS_BRENWICK hosts statistics brenwick)
_kestrel_product_field(KP_STATS_QVR hosts statistics qvr)
_kestrel_product_field(KP_BUGREPORT_HOST hosts bugReport)
_kestrel_product_field(KP_EMAIL hosts placeholderEmail)
_kestrel_product_field(KP_APP_ID appInfo appId)
_kestrel_product_field(KP_PAGE_NAME appInfo name)
_kestrel_product_field(KP_FEED_URL appInfo mac feedURL)

# The release channel the installer reads ("{channel}-mac.yml" in a feed folder or beside the
# installer); absent means "latest".
string(JSON KP_CHANNEL ERROR_VARIABLE _channel_err GET "${_product}" channel)
if(_channel_err)
  set(KP_CHANNEL latest)
elseif(NOT KP_CHANNEL MATCHES "^[a-z0-9][a-z0-9_-]*$" OR KP_CHANNEL MATCHES "^.................................")
  message(FATAL_ERROR "${KESTREL_PRODUCT_JSON}: channel: \"${KP_CHANNEL}\" is not a channel name "
                      "(1 to 32 lowercase letters, digits, \"-\" and \"_\")")
endif()

# The log file must be findable from the page's configuration too: keep the two in step.
if(NOT KP_BUNDLE_ID STREQUAL "${KP_APP_ID}.installer")
  message(FATAL_ERROR "product.json: bundleIdentifier must be appInfo.appId + \".installer\"")
endif()
if(NOT KP_PRODUCT_NAME STREQUAL "${KP_PAGE_NAME} Installer")
  message(FATAL_ERROR "product.json: productName must be appInfo.name + \" Installer\"")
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

set(KESTREL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/product_config.h.in
               ${KESTREL_GENERATED_DIR}/kestrel/product_config.h @ONLY)
