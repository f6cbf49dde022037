# SPDX-License-Identifier: Apache-2.0
# Installation: `cmake --install` puts everything under the prefix, in Debian's layout for a JNI
# library with its Java classes:
#   lib/<triplet>/libCIMPlugin.so.4       the plug-in (component lib), and the name libCIMPlugin.so
#   lib/<triplet>/jni/libCIMPlugin.so     in the JNI folder, which System.loadLibrary looks for;
#   lib/<triplet>/libCIMPlugin.so         the link for linking against the plug-in (component dev);
#   share/java/cimplugin.jar              plugins.CIMPlugin and the console program's classes
#                                         (component java), a link to the versioned jar;
#   bin/cimplugin-console                 the console program's launcher, its manual page and its
#                                         bash completion (component console).
# The Debian packages (debian/) split this install into libcimplugin4, libcimplugin-java and
# cimplugin-console; what only a package holds (copyright, changelog, lintian overrides) lives in
# debian/ and is not installed here.

include(GNUInstallDirs)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CIMPLUGIN_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(CIMPLUGIN_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})

if(TARGET CIMPlugin)
  install(TARGETS CIMPlugin LIBRARY DESTINATION ${CIMPLUGIN_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
  file(CREATE_LINK ../libCIMPlugin.so.4 ${packaging_out}/libCIMPlugin.so SYMBOLIC)
  install(FILES ${packaging_out}/libCIMPlugin.so DESTINATION ${CIMPLUGIN_LIBDIR}/jni COMPONENT lib)
endif()
if(TARGET cimplugin_jar)
  # A versioned jar and the unversioned name programs use, as Debian's Java policy asks.
  get_target_property(cimplugin_jar_file cimplugin_jar JAR_FILE)
  install(FILES ${cimplugin_jar_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/java
          RENAME cimplugin-${PROJECT_VERSION}.jar COMPONENT java)
  file(CREATE_LINK cimplugin-${PROJECT_VERSION}.jar ${packaging_out}/cimplugin.jar SYMBOLIC)
  install(FILES ${packaging_out}/cimplugin.jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT java)

  # The launcher, told where the jar and the plug-in are relative to the prefix.
  set(CIMPLUGIN_JAR_REL ${CMAKE_INSTALL_DATADIR}/java/cimplugin.jar)
  set(CIMPLUGIN_LIB_REL ${CIMPLUGIN_LIBDIR}/libCIMPlugin.so.4)
  configure_file(${PROJECT_SOURCE_DIR}/java/cimplugin-console ${packaging_out}/cimplugin-console @ONLY)
  install(PROGRAMS ${packaging_out}/cimplugin-console DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
  install(FILES ${packaging}/cimplugin-console.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT console)
  # bash-completion loads a command's completion from this folder, by the command's name.
  install(FILES ${PROJECT_SOURCE_DIR}/java/cimplugin-console.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME cimplugin-console
          COMPONENT console)
endif()
