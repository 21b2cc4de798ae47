# lobrax-hub: control messages for the node's account at the hub, queued for
# the next export.
add_executable(lobrax-hub ${CMAKE_CURRENT_LIST_DIR}/hub_main.cpp)
target_link_libraries(lobrax-hub PRIVATE lobrax_records)
install(TARGETS lobrax-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
