# A user packer beside an import: a second real process replaces or rewrites
# the board's user files while the import waits for a lock it holds.
add_executable(user_packer ${CMAKE_CURRENT_LIST_DIR}/user_packer.cpp)
target_link_libraries(user_packer PRIVATE lobrax_core)

lobrax_test(users_packer_test ${CMAKE_CURRENT_LIST_DIR}/users_packer_test.cpp LIBS lobrax_gen)
add_dependencies(users_packer_test lobrax reset_exe pkzip pkunzip user_packer)
