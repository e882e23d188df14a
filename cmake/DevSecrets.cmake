# Development secrets, made once per build folder and never committed: a private root CA,
# a certificate for `localhost` signed by it (devhub serves the hub road with it), and an
# updater signing key pair. A maker's build points the options at the real root and key.
set(KELVO_DEV_SECRETS_DIR ${CMAKE_BINARY_DIR}/dev-secrets)

set(KELVO_HUB_ROOT_CERTIFICATE_FILE "" CACHE FILEPATH
    "PEM file of the root that signs the hub's certificate (empty: generate a development root)")
set(KELVO_UPDATER_PUBLIC_KEY_FILE "" CACHE FILEPATH
    "minisign public-key file that release signatures must verify against (empty: generate a development key)")

function(kelvo_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed: ${err}")
  endif()
endfunction()

find_program(OPENSSL_PROGRAM openssl REQUIRED)
find_program(MINISIGN_PROGRAM minisign)

set(dir ${KELVO_DEV_SECRETS_DIR})
file(MAKE_DIRECTORY ${dir})
if(NOT EXISTS ${dir}/root.pem)
  kelvo_run(${OPENSSL_PROGRAM} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
            -keyout ${dir}/root.key -out ${dir}/root.pem -days 3650 -sha256
            -subj "/CN=Kelvo Development Root"
            -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,keyCertSign,cRLSign")
endif()
if(NOT EXISTS ${dir}/localhost.pem)
  kelvo_run(${OPENSSL_PROGRAM} req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
            -keyout ${dir}/localhost.key -out ${dir}/localhost.csr -subj "/CN=localhost")
  file(WRITE ${dir}/localhost.ext
       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
  kelvo_run(${OPENSSL_PROGRAM} x509 -req -in ${dir}/localhost.csr -CA ${dir}/root.pem -CAkey ${dir}/root.key
            -CAcreateserial -out ${dir}/localhost.pem -days 825 -sha256 -extfile ${dir}/localhost.ext)
endif()
if(NOT EXISTS ${dir}/updater.pub)
  if(NOT MINISIGN_PROGRAM)
    message(FATAL_ERROR "minisign is needed to make the development updater key (scripts/install-deps.sh)")
  endif()
  kelvo_run(${MINISIGN_PROGRAM} -G -W -p ${dir}/updater.pub -s ${dir}/updater.key)
endif()

if(KELVO_HUB_ROOT_CERTIFICATE_FILE STREQUAL "")
  set(KELVO_HUB_ROOT_CERTIFICATE_PATH ${dir}/root.pem)
else()
  set(KELVO_HUB_ROOT_CERTIFICATE_PATH ${KELVO_HUB_ROOT_CERTIFICATE_FILE})
endif()
if(KELVO_UPDATER_PUBLIC_KEY_FILE STREQUAL "")
  set(KELVO_UPDATER_PUBLIC_KEY_PATH ${dir}/updater.pub)
else()
  set(KELVO_UPDATER_PUBLIC_KEY_PATH ${KELVO_UPDATER_PUBLIC_KEY_FILE})
endif()
