lobrax_test(driver_test driver_test.cpp LIBS lobrax_core)
lobrax_test(config_test config_test.cpp LIBS lobrax_core)
lobrax_test(sfiles_test sfiles_test.cpp LIBS lobrax_core lobrax_zip)
add_dependencies(driver_test lobrax reset_exe)
