# What a sysop meets on the first day: previews of both runs, runs that
# explain themselves, the configuration lines that are not read, the helpers
# beside the program and the options of every program.
lobrax_test(firstday_test ${CMAKE_CURRENT_LIST_DIR}/firstday_test.cpp LIBS lobrax_gen)
add_dependencies(firstday_test lobrax reset_exe pkzip pkunzip lobrax-inspect lobrax-demo-gen
  lobrax-call)
