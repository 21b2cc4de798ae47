# A message's identity: what our posts leave with, relays, duplicates by ID and key.
lobrax_test(identity_test identity_test.cpp LIBS lobrax_gen lobrax_core)
add_dependencies(identity_test lobrax lobrax-inspect reset_exe pkzip pkunzip)
