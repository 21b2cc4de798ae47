# Netmail (hub conference 0) in and out, through the built programs.
lobrax_test(netmail_test netmail_test.cpp LIBS lobrax_gen)
add_dependencies(netmail_test lobrax lobrax-inspect reset_exe pkzip pkunzip)
