# Reliability: the import and export beside simulated board nodes, killed
# runs, a full disk, damaged board files and hostile packets. All of them run
# the real built programs in temporary directories.
add_executable(node_sim ${CMAKE_CURRENT_LIST_DIR}/node_sim.cpp)
target_link_libraries(node_sim PRIVATE lobrax_core)

lobrax_test(reliability_stress_test ${CMAKE_CURRENT_LIST_DIR}/reliability_stress_test.cpp
  LIBS lobrax_gen)
add_dependencies(reliability_stress_test lobrax reset_exe pkzip pkunzip lobrax-inspect node_sim)

lobrax_test(reliability_faults_test ${CMAKE_CURRENT_LIST_DIR}/reliability_faults_test.cpp
  LIBS lobrax_gen lobrax_core)
add_dependencies(reliability_faults_test lobrax reset_exe pkzip pkunzip lobrax-inspect lobrax-hub)

lobrax_test(reliability_hostile_test ${CMAKE_CURRENT_LIST_DIR}/reliability_hostile_test.cpp
  LIBS lobrax_gen)
add_dependencies(reliability_hostile_test lobrax reset_exe pkzip pkunzip lobrax-inspect)

lobrax_test(reliability_safety_test ${CMAKE_CURRENT_LIST_DIR}/reliability_safety_test.cpp
  LIBS lobrax_gen)
add_dependencies(reliability_safety_test lobrax reset_exe pkzip pkunzip lobrax-inspect)

lobrax_test(reliability_cycles_test ${CMAKE_CURRENT_LIST_DIR}/reliability_cycles_test.cpp
  LIBS lobrax_gen)
add_dependencies(reliability_cycles_test lobrax reset_exe pkzip pkunzip lobrax-inspect node_sim)

lobrax_test(reliability_helpers_test ${CMAKE_CURRENT_LIST_DIR}/reliability_helpers_test.cpp
  LIBS lobrax_gen)
add_dependencies(reliability_helpers_test lobrax reset_exe pkzip pkunzip node_sim)
