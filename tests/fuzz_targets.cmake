# Fuzz targets of the run's input parsers; their saved corpora run as tests.
if(COMMAND lobrax_fuzz)
  lobrax_fuzz(config ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_config.cpp LIBS lobrax_records)
  lobrax_fuzz(walk ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_walk.cpp LIBS lobrax_flows)
  lobrax_fuzz(implode ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_implode.cpp LIBS lobrax_kit)
endif()
