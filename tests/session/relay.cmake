# SPDX-License-Identifier: Apache-2.0
# The command relays' tests. relay_tests: the command object and the extended relay's images,
# no server (their sources are compiled in, so they build whatever state the rest is in).
# relay_sim_tests: both relays through a logged-in session against the simulator on a loopback
# port it chooses; no SLP, so no network namespace. One process for the whole program, which
# starts the simulator once.
add_executable(relay_tests relayImageTest.cpp relayPravixCmdTest.cpp
               ${PROJECT_SOURCE_DIR}/src/session/relayImage.cpp ${PROJECT_SOURCE_DIR}/src/session/PravixCmd.cpp)
target_link_libraries(relay_tests PRIVATE cimplugin_codec GTest::gtest_main)
gtest_discover_tests(relay_tests PROPERTIES LABELS cpp)

add_executable(relay_sim_tests relaySimTest.cpp)
target_link_libraries(relay_sim_tests PRIVATE cimplugin_session session_test_support GTest::gtest_main)
add_test(NAME relay_sim_tests COMMAND relay_sim_tests)
set_tests_properties(relay_sim_tests PROPERTIES LABELS "e2e;cpp" TIMEOUT 600)

# The relay's request on the wire against recorded files, with a scripted TLS server on loopback.
add_executable(relay_wire_tests relayWireTest.cpp)
target_link_libraries(relay_wire_tests PRIVATE cimplugin_session cimtest_tls GTest::gtest_main)
target_compile_definitions(relay_wire_tests PRIVATE CIMPLUGIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(relay_wire_tests PROPERTIES LABELS cpp)
