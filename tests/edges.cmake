# The edges of what the board and the hub hand over, run end to end.
lobrax_test(edges_test ${CMAKE_CURRENT_LIST_DIR}/edges_test.cpp LIBS lobrax_gen)
add_dependencies(edges_test lobrax reset_exe pkzip pkunzip lobrax-inspect)
