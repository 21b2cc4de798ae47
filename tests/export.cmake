lobrax_test(export_test export_test.cpp LIBS lobrax_core storm)
add_dependencies(export_test lobrax reset_exe pkzip pkunzip)
target_include_directories(export_test PRIVATE ${PROJECT_SOURCE_DIR}/bench)
