add_executable(reset_exe reset.cpp)
set_target_properties(reset_exe PROPERTIES OUTPUT_NAME "reset" SUFFIX ".exe")
target_link_libraries(reset_exe PRIVATE lobrax_records)
install(TARGETS reset_exe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
