# The fixture builder and lobrax-inspect, each tested through the real built programs.
lobrax_test(gen_board_test gen_board_test.cpp LIBS lobrax_gen)
add_dependencies(gen_board_test lobrax-inspect)

lobrax_test(gen_demo_test gen_demo_test.cpp LIBS lobrax_gen)
add_dependencies(gen_demo_test lobrax-inspect lobrax-demo-gen lobrax pkunzip pkzip reset_exe)

lobrax_test(inspect_check_test inspect_check_test.cpp LIBS lobrax_gen)
add_dependencies(inspect_check_test lobrax-inspect)

lobrax_test(inspect_packet_test inspect_packet_test.cpp LIBS lobrax_gen lobrax_inspect)
add_dependencies(inspect_packet_test lobrax-inspect)
