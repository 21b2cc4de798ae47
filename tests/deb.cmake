# The Debian package of this build: made, checked by lintian, installed into a
# private root of its own (never the system's, where other tests would find
# its programs), run and removed.
add_test(NAME deb_package COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/deb_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(deb_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
