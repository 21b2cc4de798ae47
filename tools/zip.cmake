# The archive helpers lobrax runs to pack and unpack mail packets. lobrax looks for
# them by these exact names, ".exe" included, along PATH beside itself.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOBRAX_LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Whole-buffer deflate and inflate for the entries small enough to hold in memory.
pkg_check_modules(LOBRAX_LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

foreach(tool pkunzip pkzip)
  add_executable(${tool} ${CMAKE_CURRENT_LIST_DIR}/${tool}.cpp)
  set_target_properties(${tool} PROPERTIES OUTPUT_NAME ${tool} SUFFIX ".exe")
  target_link_libraries(${tool} PRIVATE PkgConfig::LOBRAX_LIBZIP PkgConfig::LOBRAX_LIBDEFLATE
                                        lobrax_zip)
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
# A large file is deflated in chunks on the cores, by zlib (libzip's own), which
# takes a dictionary to prime each chunk with.
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
target_sources(pkzip PRIVATE ${CMAKE_CURRENT_LIST_DIR}/deflate_chunks.cpp)
target_link_libraries(pkzip PRIVATE ZLIB::ZLIB Threads::Threads)
