# SPDX-License-Identifier: Apache-2.0
# cim: the operations that join the layers (client, listener, SSL settings, local machine).
add_library(cim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CIMClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SSLContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CIMListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/System.cpp)
target_link_libraries(cim PUBLIC cim_xml cim_model cim_http)
if(TARGET cim_slp)
  target_link_libraries(cim PUBLIC cim_slp)
endif()
