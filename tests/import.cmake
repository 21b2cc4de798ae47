lobrax_test(import_test import_test.cpp LIBS lobrax_core storm)
add_dependencies(import_test lobrax reset_exe pkzip pkunzip)
lobrax_test(dupes_test dupes_test.cpp LIBS lobrax_core)
target_include_directories(import_test PRIVATE ${PROJECT_SOURCE_DIR}/bench)
