lobrax_test(records_test records_test.cpp LIBS lobrax_core z)
lobrax_test(reset_test reset_test.cpp LIBS lobrax_core lobrax_gen)
add_dependencies(reset_test lobrax reset_exe pkzip pkunzip)
lobrax_test(text_test text_test.cpp LIBS lobrax_core)
