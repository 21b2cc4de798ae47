# Fixture builder for tests (boards, hub configurations, QWK packets) and the
# lobrax-demo-gen program that writes the bundled demo with it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOBRAX_GEN_LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(lobrax_gen STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gen_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gen_qwk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gen_demo.cpp)
target_include_directories(lobrax_gen PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(lobrax_gen PUBLIC lobrax_records PkgConfig::LOBRAX_GEN_LIBZIP)

add_executable(lobrax-demo-gen ${CMAKE_CURRENT_LIST_DIR}/gen_main.cpp)
target_link_libraries(lobrax-demo-gen PRIVATE lobrax_gen)
install(TARGETS lobrax-demo-gen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
