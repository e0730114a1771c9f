# Signing of the libraries that the suite loads only after a signature check
# (detached CMS signature "<file>.sig", made by tools/kssign.sh).
#
#   ks_sign_library(<target> [KEY <pem> CERT <pem> [CHAIN <pem>]])
#       Signs the target's file into "<file>.sig" after every link. Without KEY/CERT it uses
#       KS_SIGNING_KEY/KS_SIGNING_CERT/KS_SIGNING_CHAIN when they are set (a
#       release build), else the build's own test signer, whose root is
#       ${KS_TEST_PKI_DIR}/root.pem.
#   ks_keep_loaded(<target>)
#       Links a shared library so that it is never unloaded once loaded. For
#       libraries that hand out objects which outlive the loader's reference.
#
# The test keys (see tools/kssign.sh make-test-pki) are made at build time in
# ${KS_TEST_PKI_DIR}, by the target ks_test_pki; they never leave the build tree.
include_guard(GLOBAL)

find_program(KS_OPENSSL_PROGRAM openssl REQUIRED)

set(KS_SIGN_SCRIPT ${PROJECT_SOURCE_DIR}/tools/kssign.sh CACHE INTERNAL "")
set(KS_TEST_PKI_DIR ${PROJECT_BINARY_DIR}/test-pki CACHE INTERNAL "")
set(KS_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) that signs the suite's libraries; empty: the build's test key")
set(KS_SIGNING_CERT "" CACHE FILEPATH "Code-signing certificate (PEM) of KS_SIGNING_KEY")
set(KS_SIGNING_CHAIN "" CACHE FILEPATH "Intermediate certificates (PEM) to carry in each signature")

set(_ks_test_pki_files root signer other-root other-signer expired-signer email-signer
    intermediate chained-signer)
set(_ks_test_pki_outputs "")
foreach(name ${_ks_test_pki_files})
  list(APPEND _ks_test_pki_outputs ${KS_TEST_PKI_DIR}/${name}.pem ${KS_TEST_PKI_DIR}/${name}.key)
endforeach()
add_custom_command(
  OUTPUT ${_ks_test_pki_outputs}
  COMMAND ${CMAKE_COMMAND} -E env OPENSSL=${KS_OPENSSL_PROGRAM}
          sh ${KS_SIGN_SCRIPT} make-test-pki ${KS_TEST_PKI_DIR}
  DEPENDS ${KS_SIGN_SCRIPT}
  COMMENT "Making the test signing keys"
  VERBATIM)
add_custom_target(ks_test_pki DEPENDS ${_ks_test_pki_outputs})

function(ks_sign_library target)
  cmake_parse_arguments(A "" "KEY;CERT;CHAIN" "" ${ARGN})
  if(NOT A_KEY AND NOT A_CERT)
    if(KS_SIGNING_KEY AND KS_SIGNING_CERT)
      set(A_KEY ${KS_SIGNING_KEY})
      set(A_CERT ${KS_SIGNING_CERT})
      set(A_CHAIN ${KS_SIGNING_CHAIN})
    else()
      set(A_KEY ${KS_TEST_PKI_DIR}/signer.key)
      set(A_CERT ${KS_TEST_PKI_DIR}/signer.pem)
    endif()
  endif()
  if(NOT A_KEY OR NOT A_CERT)
    message(FATAL_ERROR "ks_sign_library(${target}): KEY and CERT go together")
  endif()
  set(chain_args "")
  if(A_CHAIN)
    set(chain_args --chain ${A_CHAIN})
  endif()
  # Signed after every link; a new key or certificate (new test keys after a
  # clean, say) relinks the library, so its signature never goes stale.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${A_KEY} ${A_CERT} ${A_CHAIN} ${KS_SIGN_SCRIPT})
  string(FIND "${A_KEY}" "${KS_TEST_PKI_DIR}" in_test_pki)
  if(in_test_pki EQUAL 0)
    add_dependencies(${target} ks_test_pki)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env OPENSSL=${KS_OPENSSL_PROGRAM}
            sh ${KS_SIGN_SCRIPT} sign --key ${A_KEY} --cert ${A_CERT} ${chain_args}
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

function(ks_keep_loaded target)
  target_link_options(${target} PRIVATE "LINKER:-z,nodelete")
endfunction()
