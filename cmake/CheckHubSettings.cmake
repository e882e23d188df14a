# The hub is reached under KELVO_HUB_HOST, pinned to fixed addresses for the port of
# KELVO_HUB_BASE_URL: both must name the same host, over https, or the build never selects the
# hub. Also runs as a script: cmake -DKELVO_HUB_HOST=... -DKELVO_HUB_BASE_URL=... -P this file.
function(kelvo_check_hub_settings host base_url)
  if(host STREQUAL "")
    message(FATAL_ERROR "KELVO_HUB_HOST is empty: set it to the host name under which the hub answers")
  endif()
  if(NOT base_url MATCHES "^[Hh][Tt][Tt][Pp][Ss]://([^/:?#@]+)(:[0-9]+)?(/[^?#]*)?$")
    message(FATAL_ERROR "KELVO_HUB_BASE_URL \"${base_url}\" is not an https URL of the form https://HOST:PORT "
                        "(the hub of KELVO_HUB_HOST \"${host}\" answers at https://${host}:8443)")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" url_host)
  string(TOLOWER "${host}" wanted)
  if(NOT url_host STREQUAL wanted)
    message(FATAL_ERROR "KELVO_HUB_HOST \"${host}\" and KELVO_HUB_BASE_URL \"${base_url}\" disagree: the URL must "
                        "name the hub host (https://${host}:8443), or leave KELVO_HUB_BASE_URL empty to derive it")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kelvo_check_hub_settings("${KELVO_HUB_HOST}" "${KELVO_HUB_BASE_URL}")
endif()
