# Whether the updater may take its host, public key and CA bundle from the environment
# (QUELVO_UPDATER_HOST, QUELVO_UPDATER_PUBKEY, QUELVO_UPDATER_CA_FILE): exactly when the test
# suite is built, so that the whole-program tests can point it at a loopback service with a key
# pair of their own. A build without its tests never does: then only the configured values decide
# whose packages the program installs.
#
# The switch is derived on every configure and never cached. An option whose default came from
# QUELVO_BUILD_TESTS would keep the value of the first configure, so switching the tests off
# later would leave the overrides on; a value given on the command line is dropped the same way.
if(DEFINED CACHE{QUELVO_UPDATER_OVERRIDES})
  if(NOT "$CACHE{QUELVO_UPDATER_OVERRIDES}" STREQUAL "")
    set(_given "$CACHE{QUELVO_UPDATER_OVERRIDES}")
    if((_given AND NOT QUELVO_BUILD_TESTS) OR (NOT _given AND QUELVO_BUILD_TESTS))
      message(WARNING "QUELVO_UPDATER_OVERRIDES follows QUELVO_BUILD_TESTS "
                      "(${QUELVO_BUILD_TESTS}); the value ${_given} is ignored")
    endif()
    unset(_given)
  endif()
  unset(QUELVO_UPDATER_OVERRIDES CACHE)
endif()
if(QUELVO_BUILD_TESTS)
  set(QUELVO_UPDATER_OVERRIDES ON)
else()
  set(QUELVO_UPDATER_OVERRIDES OFF)
endif()
