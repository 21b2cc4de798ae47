# The command lines of the installed programs, run as built.
lobrax_test(cli_test ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp LIBS lobrax_gen)
add_dependencies(cli_test reset_exe pkzip pkunzip lobrax-inspect lobrax-demo-gen lobrax-hub
  lobrax-call)
