lobrax_test(records_test records_test.cpp LIBS lobrax_core z)
lobrax_test(reset_test reset_test.cpp LIBS lobrax_core)
add_dependencies(reset_test lobrax reset_exe)
lobrax_test(text_test text_test.cpp LIBS lobrax_core)
