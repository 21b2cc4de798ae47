# The compression kit, checked against libstorm (an independent implementation
# of the same stream format, linked only here and in bench/).
lobrax_test(kit_test kit_test.cpp kit_hostile_test.cpp LIBS lobrax_kit storm)
target_include_directories(kit_test PRIVATE ${PROJECT_SOURCE_DIR}/bench)

# EXPLODE reads the board's files: hostile input, so it is fuzzed.
lobrax_fuzz(explode fuzz/fuzz_explode.cpp LIBS lobrax_kit)
# The test replaces operator new and delete to count allocations; GCC takes the
# pairs it then sees for mismatched ones.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kit_test PRIVATE -Wno-mismatched-new-delete)
endif()
