# What today's hubs send, imported through the built programs.
lobrax_test(extended_test extended_test.cpp LIBS lobrax_gen)
add_dependencies(extended_test lobrax lobrax-inspect reset_exe pkzip pkunzip)
