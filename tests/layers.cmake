# The layers call downwards only (doc/DESIGN.md): each layer library's
# undefined symbols are checked against the definitions of the layers above
# it, lowest layer first.
set(layer_libs
  platform=$<TARGET_FILE:lobrax_os>,$<TARGET_FILE:lobrax_kit>,$<TARGET_FILE:lobrax_zip>
  leaves=$<TARGET_FILE:lobrax_leaves>
  streams=$<TARGET_FILE:lobrax_streams>
  records=$<TARGET_FILE:lobrax_records>
  flows=$<TARGET_FILE:lobrax_flows>
  driver=$<TARGET_FILE:lobrax_driver>
  call=$<TARGET_FILE:lobrax_call>)
add_test(NAME Layers.EachCallsOnlyTheLayersBelow
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers ${CMAKE_NM} ${layer_libs})

# The check itself: the callee's library put above its caller is named, with
# the symbol and the layer that holds it, and fails the check; the same two
# libraries the right way up pass.
add_library(layers_fixture_caller STATIC ${CMAKE_CURRENT_LIST_DIR}/layers/caller.cpp)
add_library(layers_fixture_callee STATIC ${CMAKE_CURRENT_LIST_DIR}/layers/callee.cpp)
add_test(NAME Layers.CheckNamesACallUpwards
         COMMAND sh -c "out=$(\"$0\" \"$1\" caller=\"$2\" callee=\"$3\"); status=$?; echo \"$out\"; \
[ $status -eq 1 ] && echo \"$out\" | grep -q 'caller: caller.cpp.o calls layer_fixture_callee(int), which is in callee'"
                 ${PROJECT_SOURCE_DIR}/scripts/check-layers ${CMAKE_NM}
                 $<TARGET_FILE:layers_fixture_caller> $<TARGET_FILE:layers_fixture_callee>)
add_test(NAME Layers.CheckPassesCallsDownwards
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers ${CMAKE_NM}
                 callee=$<TARGET_FILE:layers_fixture_callee> caller=$<TARGET_FILE:layers_fixture_caller>)
