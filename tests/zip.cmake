# Runs the built pkzip.exe and pkunzip.exe; libzip builds the hostile archives.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOBRAX_LIBZIP REQUIRED IMPORTED_TARGET libzip)
lobrax_test(zip_tools_test ${CMAKE_CURRENT_LIST_DIR}/zip_tools_test.cpp
  LIBS PkgConfig::LOBRAX_LIBZIP lobrax_core)
add_dependencies(zip_tools_test pkunzip pkzip)
