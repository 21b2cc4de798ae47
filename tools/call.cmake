# lobrax-call: the nightly call to the hub, installed beside lobrax with its
# systemd units and cron line among the examples.
add_executable(lobrax-call ${CMAKE_CURRENT_LIST_DIR}/call_main.cpp)
target_link_libraries(lobrax-call PRIVATE lobrax_call)
install(TARGETS lobrax-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
