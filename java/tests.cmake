# SPDX-License-Identifier: Apache-2.0
# The JUnit 4 tests under java/test/plugins, each test class run as its own ctest test in a JVM of
# its own (label jvm). Included from the test tree, where testing is enabled and CIMPLUGIN_NETNS
# is known.
# What is missing for them is an error of the test run (a failing entry that says so), never a
# suite quietly left out.
function(cimplugin_jvm_tests_missing why)
  message(WARNING "${why}")
  add_test(NAME jvm_tests_missing COMMAND sh -c "echo '${why}'; exit 1")
  set_tests_properties(jvm_tests_missing PROPERTIES LABELS jvm)
endfunction()
if(NOT TARGET CIMPlugin)
  return()
endif()
if(NOT TARGET cimplugin_jar)
  cimplugin_jvm_tests_missing("javac not found (Debian package openjdk-17-jdk-headless; scripts/deps.sh installs it): the JVM tests cannot run")
  return()
endif()
include(UseJava)
set(CMAKE_JAVA_COMPILE_FLAGS --release 11 -Xlint:all)
if(CIMPLUGIN_WERROR)
  list(APPEND CMAKE_JAVA_COMPILE_FLAGS -Werror)
endif()
find_file(JUNIT4_JAR NAMES junit4.jar PATHS /usr/share/java NO_DEFAULT_PATH)
find_file(HAMCREST_JAR NAMES hamcrest-core.jar hamcrest.jar PATHS /usr/share/java NO_DEFAULT_PATH)
if(NOT JUNIT4_JAR OR NOT HAMCREST_JAR)
  cimplugin_jvm_tests_missing("JUnit 4 not found (Debian package junit4; scripts/deps.sh installs it): the JVM tests cannot run")
  return()
endif()

file(GLOB cimplugin_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/test/plugins/*.java)
add_jar(cimplugin_test_jar SOURCES ${cimplugin_test_sources}
        INCLUDE_JARS cimplugin_jar ${JUNIT4_JAR} ${HAMCREST_JAR}
        OUTPUT_NAME cimplugin-tests OUTPUT_DIR ${CMAKE_BINARY_DIR}/java)
add_dependencies(cimplugin_test_jar CIMPlugin)

get_target_property(cimplugin_jar_file cimplugin_jar JAR_FILE)
get_target_property(cimplugin_test_jar_file cimplugin_test_jar JAR_FILE)
set(jvm_classpath "${cimplugin_test_jar_file}:${cimplugin_jar_file}:${JUNIT4_JAR}:${HAMCREST_JAR}")

# Every *Test.java is one test; a class marked @RunsInNetworkNamespace runs inside the namespace
# runner (fixed ports, SLP multicast), which skips it with 77 where no namespace can be made. A
# line "// JVM environment: NAME=VALUE" in a class sets that variable for its JVM.
file(GLOB jvm_test_classes CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/java/test/plugins/*Test.java)
foreach(source ${jvm_test_classes})
  get_filename_component(class ${source} NAME_WE)
  file(STRINGS ${source} needs_netns REGEX "^@RunsInNetworkNamespace")
  file(STRINGS ${source} jvm_environment REGEX "^// JVM environment: ")
  list(TRANSFORM jvm_environment REPLACE "^// JVM environment: " "")
  set(command sh ${PROJECT_SOURCE_DIR}/java/test/run-junit.sh
      ${Java_JAVA_EXECUTABLE} ${jvm_classpath} $<TARGET_FILE:CIMPlugin> ${PROJECT_SOURCE_DIR} plugins.${class})
  if(needs_netns)
    add_test(NAME jvm_${class} COMMAND ${CIMPLUGIN_NETNS} ${command})
    set_tests_properties(jvm_${class} PROPERTIES LABELS jvm SKIP_RETURN_CODE 77)
  else()
    add_test(NAME jvm_${class} COMMAND ${command})
    set_tests_properties(jvm_${class} PROPERTIES LABELS jvm)
  endif()
  if(jvm_environment)
    set_tests_properties(jvm_${class} PROPERTIES ENVIRONMENT "${jvm_environment}")
  endif()
endforeach()

# Two consoles and a host on the bridged test network, each console a JVM of its own.
add_test(NAME jvm_bridged_subscriptions
         COMMAND ${PROJECT_SOURCE_DIR}/tests/netns/bridgedSubscriptionTest.sh ${Java_JAVA_EXECUTABLE}
                 ${jvm_classpath} $<TARGET_FILE:CIMPlugin> ${PROJECT_SOURCE_DIR})
set_tests_properties(jvm_bridged_subscriptions PROPERTIES LABELS "jvm;e2e" SKIP_RETURN_CODE 77 TIMEOUT 600)
add_test(NAME jvm_bridged_subscriptions_ipv6
         COMMAND ${PROJECT_SOURCE_DIR}/tests/netns/bridgedSubscriptionTest.sh --ipv6 ${Java_JAVA_EXECUTABLE}
                 ${jvm_classpath} $<TARGET_FILE:CIMPlugin> ${PROJECT_SOURCE_DIR})
set_tests_properties(jvm_bridged_subscriptions_ipv6 PROPERTIES LABELS "jvm;e2e" SKIP_RETURN_CODE 77 TIMEOUT 600)

# The console and a host on a lossy network (nftables drops 15 % of the packets of SLP, CIM-XML
# and alerts): tests/fault/lossTest.sh, label fault.
add_test(NAME fault_loss_15 COMMAND ${PROJECT_SOURCE_DIR}/tests/fault/lossTest.sh ${CMAKE_BINARY_DIR} --check)
set_tests_properties(fault_loss_15 PROPERTIES LABELS "e2e;jvm;fault" SKIP_RETURN_CODE 77 TIMEOUT 900
                     ENVIRONMENT JAVA=${Java_JAVA_EXECUTABLE})
