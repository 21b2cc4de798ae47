# lobrax-inspect: read-only views of a board and of mail packets, and the
# board consistency check.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOBRAX_INSPECT_LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(lobrax_inspect STATIC
  ${CMAKE_CURRENT_LIST_DIR}/inspect_board.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inspect_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inspect_pending.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inspect_offered.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inspect_cp437.cpp)
target_include_directories(lobrax_inspect PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(lobrax_inspect PUBLIC lobrax_flows lobrax_zip PkgConfig::LOBRAX_INSPECT_LIBZIP)

add_executable(lobrax-inspect ${CMAKE_CURRENT_LIST_DIR}/inspect_main.cpp)
target_link_libraries(lobrax-inspect PRIVATE lobrax_inspect)
install(TARGETS lobrax-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
