# lobrax-call against hubs the tests start on 127.0.0.1 (tests/hub_server.py).
lobrax_test(call_test ${CMAKE_CURRENT_LIST_DIR}/call_test.cpp LIBS lobrax_gen)
add_dependencies(call_test lobrax-call lobrax reset_exe pkzip pkunzip)
