# A sysop's first mistakes through the built programs: a configuration the
# run may only read, root in another user's start directory, configuration
# lines that cannot work, NOAPPEND's removal and a start directory that
# cannot be listed.
lobrax_test(mistakes_test ${CMAKE_CURRENT_LIST_DIR}/mistakes_test.cpp LIBS lobrax_gen)
add_dependencies(mistakes_test lobrax reset_exe pkzip pkunzip lobrax-inspect lobrax-call)
