# A small test beside each module, calling its functions directly (the
# tests' own helpers too).
lobrax_test(cp437_test ${CMAKE_CURRENT_LIST_DIR}/cp437_test.cpp LIBS lobrax_core)
lobrax_test(headers_test ${CMAKE_CURRENT_LIST_DIR}/headers_test.cpp LIBS lobrax_core)
lobrax_test(headers_out_test ${CMAKE_CURRENT_LIST_DIR}/headers_out_test.cpp LIBS lobrax_core)
lobrax_test(call_hub_test ${CMAKE_CURRENT_LIST_DIR}/call_hub_test.cpp LIBS lobrax_call)
lobrax_test(tagline_test ${CMAKE_CURRENT_LIST_DIR}/tagline_test.cpp LIBS lobrax_core)
lobrax_test(test_util_test ${CMAKE_CURRENT_LIST_DIR}/test_util_test.cpp LIBS lobrax_core)
