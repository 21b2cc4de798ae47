# Hardening: links around WORK, configuration that does not fit, the messages
# of failures, through the real built programs.
lobrax_test(hardening_test ${CMAKE_CURRENT_LIST_DIR}/hardening_test.cpp LIBS lobrax_gen)
add_dependencies(hardening_test lobrax reset_exe pkzip pkunzip lobrax-inspect)
