# Installation and the Debian packages. `cmake --install` puts everything under the prefix;
# `cpack -G DEB` makes three packages, as Debian lays out a JNI library with its Java classes:
#   libcimplugin4       the plug-in, named after its SONAME, with shlibs and the ldconfig trigger;
#                       also the name libCIMPlugin.so in the JNI folder, which System.loadLibrary
#                       looks for;
#   libcimplugin-java   cimplugin.jar (plugins.CIMPlugin and the console program's classes);
#   cimplugin-console   the console program's launcher and its manual page.
# The unversioned link for linking against the plug-in is installed only by `cmake --install`
# (component "dev"); no package carries it, as there is no -dev package (nothing links to it).

include(GNUInstallDirs)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CIMPLUGIN_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(CIMPLUGIN_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(CIMPLUGIN_DEB_RELEASE 1)
set(CIMPLUGIN_DEB_VERSION ${PROJECT_VERSION}-${CIMPLUGIN_DEB_RELEASE})
set(CIMPLUGIN_PACKAGE_MAINTAINER "libCIMPlugin maintainers <maintainers@users.noreply.c-seed-dd51a6f3.example>"
    CACHE STRING "Maintainer of the Debian packages: name <address>")

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_out})

# The changelog and the manual page go in compressed, as Debian wants (gzip -9n: reproducible).
configure_file(${packaging}/changelog.in ${packaging_out}/changelog @ONLY)
add_custom_command(OUTPUT ${packaging_out}/changelog.Debian.gz
                   COMMAND gzip -9nc ${packaging_out}/changelog > ${packaging_out}/changelog.Debian.gz
                   DEPENDS ${packaging_out}/changelog)
add_custom_command(OUTPUT ${packaging_out}/cimplugin-console.1.gz
                   COMMAND gzip -9nc ${packaging}/cimplugin-console.1 > ${packaging_out}/cimplugin-console.1.gz
                   DEPENDS ${packaging}/cimplugin-console.1)
add_custom_target(cimplugin_packaging_files ALL
                  DEPENDS ${packaging_out}/changelog.Debian.gz ${packaging_out}/cimplugin-console.1.gz)

set(cimplugin_packages "")
macro(package_docs component package)
  install(FILES ${packaging}/copyright ${packaging_out}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${packaging}/overrides/${package} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT ${component})
  list(APPEND cimplugin_packages ${component})
endmacro()

if(TARGET CIMPlugin)
  install(TARGETS CIMPlugin LIBRARY DESTINATION ${CIMPLUGIN_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
  file(CREATE_LINK ../libCIMPlugin.so.4 ${packaging_out}/libCIMPlugin.so SYMBOLIC)
  install(FILES ${packaging_out}/libCIMPlugin.so DESTINATION ${CIMPLUGIN_LIBDIR}/jni COMPONENT lib)
  package_docs(lib libcimplugin4)
endif()
if(TARGET cimplugin_jar)
  # A versioned jar and the unversioned name programs use, as Debian's Java policy asks.
  get_target_property(cimplugin_jar_file cimplugin_jar JAR_FILE)
  install(FILES ${cimplugin_jar_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/java
          RENAME cimplugin-${PROJECT_VERSION}.jar COMPONENT java)
  file(CREATE_LINK cimplugin-${PROJECT_VERSION}.jar ${packaging_out}/cimplugin.jar SYMBOLIC)
  install(FILES ${packaging_out}/cimplugin.jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java COMPONENT java)
  package_docs(java libcimplugin-java)

  # The launcher, told where the jar and the plug-in are relative to the prefix.
  set(CIMPLUGIN_JAR_REL ${CMAKE_INSTALL_DATADIR}/java/cimplugin.jar)
  set(CIMPLUGIN_LIB_REL ${CIMPLUGIN_LIBDIR}/libCIMPlugin.so.4)
  configure_file(${PROJECT_SOURCE_DIR}/java/cimplugin-console ${packaging_out}/cimplugin-console @ONLY)
  install(PROGRAMS ${packaging_out}/cimplugin-console DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
  install(FILES ${packaging_out}/cimplugin-console.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT console)
  package_docs(console cimplugin-console)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libcimplugin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CIMPLUGIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${cimplugin_packages})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CIMPLUGIN_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcimplugin4)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs through dpkg's trigger, not from maintainer scripts. CPack writes postinst and
# postrm scripts that call it unless the control files name their own: these two names point at
# files that do not exist, so neither script is generated and none is added.
configure_file(${packaging}/libcimplugin4.triggers ${packaging_out}/lib-control/triggers COPYONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${packaging_out}/lib-control/triggers
    ${packaging_out}/lib-control/no-scripts/postinst ${packaging_out}/lib-control/no-scripts/postrm)
set(CPACK_DEBIAN_LIB_DESCRIPTION "CIM plug-in of a RAID-management console
libCIMPlugin.so.4 is the native side of the Java class plugins.CIMPlugin.
Loaded into a RAID-management console, it manages the RAID controllers of a
remote server through that server's CIM server: it finds CIM servers with
SLP, logs in over CIM-XML/HTTPS, lists the controllers, relays binary
management commands, and receives controller alerts on TCP port 5990.")

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME libcimplugin-java)
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "libcimplugin4 (>= ${CIMPLUGIN_DEB_VERSION})")
set(CPACK_DEBIAN_JAVA_DESCRIPTION "Java side of the CIM plug-in of a RAID-management console
This package holds cimplugin.jar: the class plugins.CIMPlugin, whose native
methods the plug-in libCIMPlugin.so.4 implements, the request buffers it takes,
and the classes of the console program cimplugin-console.")

set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME cimplugin-console)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS
    "libcimplugin-java (= ${CIMPLUGIN_DEB_VERSION}), default-jre-headless (>= 2:1.11) | java11-runtime-headless")
set(CPACK_DEBIAN_CONSOLE_DESCRIPTION "manage a host's RAID controllers through its CIM server
cimplugin-console is a small administrator's console on the CIM plug-in
libCIMPlugin.so.4: it finds CIM servers that advertise the QOR Support
profile over SLP, logs in to one, lists its RAID controllers, relays a binary
management command from a file, and prints the host's controller alerts as
they arrive. Its results are on standard output, one per line, for scripts.")
include(CPack)
