# Fuzz targets. Each is one source defining LLVMFuzzerTestOneInput:
#
#   lobrax_fuzz(<name> <source> LIBS <libs...>)
#
# always builds fuzz_<name>_replay (the target with replay_main.cpp, which runs
# files through it once) and the ctest test fuzz_<name>_corpus, which replays
# the saved corpus tests/fuzz/corpus/<name>/; with clang and -DLOBRAX_FUZZ=ON it
# also builds the libFuzzer program fuzz_<name>, and instruments the libraries
# it links for coverage. scripts/fuzz builds and runs those.
option(LOBRAX_FUZZ "Build the libFuzzer programs of the fuzz targets (clang only)" OFF)

set(LOBRAX_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
set(LOBRAX_FUZZ_ACTIVE OFF)
if(LOBRAX_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(LOBRAX_FUZZ_ACTIVE ON)
  else()
    message(WARNING "LOBRAX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++); building the replays only")
  endif()
endif()

# Everything scripts/fuzz needs built, whatever else in the tree is not.
add_custom_target(lobrax_fuzzers)

# Coverage instrumentation for a library under test and the libraries it links.
# Consumers then need the coverage runtime at link time, hence the INTERFACE flag.
function(_lobrax_fuzz_instrument lib)
  if(NOT TARGET ${lib})
    return()
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(done ${lib} LOBRAX_FUZZ_INSTRUMENTED)
  get_target_property(type ${lib} TYPE)
  if(imported OR done OR NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
    return()
  endif()
  set_target_properties(${lib} PROPERTIES LOBRAX_FUZZ_INSTRUMENTED ON)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${lib} INTERFACE -fsanitize=fuzzer-no-link)
  get_target_property(deps ${lib} LINK_LIBRARIES)
  if(deps)
    foreach(dep ${deps})
      _lobrax_fuzz_instrument(${dep})
    endforeach()
  endif()
endfunction()

function(lobrax_fuzz name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  get_filename_component(src ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(corpus ${LOBRAX_FUZZ_DIR}/corpus/${name})

  add_executable(fuzz_${name}_replay ${src} ${LOBRAX_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(fuzz_${name}_replay PRIVATE ${F_LIBS})
  target_include_directories(fuzz_${name}_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name}_replay ${corpus})
  set_tests_properties(fuzz_${name}_corpus PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  add_dependencies(lobrax_fuzzers fuzz_${name}_replay)

  if(LOBRAX_FUZZ_ACTIVE)
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # Any UB report ends the run, so the fuzzer keeps the input.
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined
                           -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    foreach(lib ${F_LIBS})
      _lobrax_fuzz_instrument(${lib})
    endforeach()
    add_dependencies(lobrax_fuzzers fuzz_${name})
  endif()
endfunction()
