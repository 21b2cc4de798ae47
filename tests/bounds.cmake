# Bounded work on hostile input, and the order in which a run makes its files
# durable: through the built programs, measured from outside.
lobrax_test(bounds_test ${CMAKE_CURRENT_LIST_DIR}/bounds_test.cpp LIBS lobrax_gen lobrax_core)
add_dependencies(bounds_test lobrax reset_exe pkzip pkunzip)
