# e2e_gen <dir> [options]: a board, a hub start directory and a packet of a
# chosen size, for the end-to-end benchmark script bench/e2e (not a test).
add_executable(e2e_gen ${CMAKE_CURRENT_LIST_DIR}/e2e_gen.cpp)
target_link_libraries(e2e_gen PRIVATE lobrax_gen)
