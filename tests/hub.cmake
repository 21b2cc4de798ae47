# The hub account: CONTROL.DAT kept and listed, control messages queued by
# lobrax-hub and sent by the export.
lobrax_test(hub_account_test ${CMAKE_CURRENT_LIST_DIR}/hub_account_test.cpp LIBS lobrax_gen)
add_dependencies(hub_account_test lobrax reset_exe pkzip pkunzip lobrax-inspect lobrax-hub)
