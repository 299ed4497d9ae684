# Debian packages, one per install component, made by CPack's DEB
# generator (`cpack -G DEB` in a configured build folder; scripts/package.sh
# builds them for amd64, arm64 and armhf). Configure with -DCMAKE_INSTALL_PREFIX=/usr
# and a multiarch library folder (-DCMAKE_INSTALL_LIBDIR=lib/<triplet>), as
# the package script does.
#
# The packages, one row each: component, package name, section, packages it
# depends on besides the computed shared-library dependencies, summary.
set(QIRDOME_PACKAGES
  "plugin|qirdome|science||QIR Mirovanth dome controller plug-in for TheSkyX (X2)"
  "tools|qirdome-tools|science||domehost and qirsim: drive a QIR Mirovanth dome from the command line"
  "indi|indi-qirdome|science|indi-bin|INDI driver for QIR Mirovanth dome controllers"
  "alpaca|qirdome-alpaca|science||Alpaca Dome server for QIR Mirovanth dome controllers (ASCOM clients)")

# Longer descriptions, by component.
set(QIRDOME_PACKAGE_TEXT_plugin
  "The dome-driver plug-in libQIRDome.so and its settings dialog file
QIRDome.ui, in one folder. The observatory application loads the library
and drives the dome controller through it on a serial port. The package
also makes /var/lib/qirdome (root:dialout, 2775), the folder of the one
settings store that every QIRDome host on the computer shares.")
set(QIRDOME_PACKAGE_TEXT_tools
  "domehost loads the installed plug-in as the observatory application does
and runs one dome command (info, status, goto, open, close, park, settings,
calibrate ...) against a controller or the built-in simulator. qirsim
simulates the controller on a pseudo-terminal.")
set(QIRDOME_PACKAGE_TEXT_indi
  "indi_qir_dome drives a QIR Mirovanth dome controller from INDI clients
through the QIRDome plug-in; it is listed in INDI's drivers catalogue.")
set(QIRDOME_PACKAGE_TEXT_alpaca
  "qirdome-alpaca serves a QIR Mirovanth dome controller to ASCOM clients
on the network over Alpaca (HTTP and JSON, with UDP discovery and a setup
page for the browser), through the QIRDome plug-in. It listens on loopback
only unless told otherwise. A systemd unit, qirdome-alpaca.service, is
installed but not enabled; its options are in /etc/default/qirdome-alpaca.")

set(QIRDOME_PACKAGE_MAINTAINER "QIRDome developers <qirdome@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

# Debian architecture names of the target processors (for cross builds;
# a native build asks dpkg).
set(QIRDOME_DEBIAN_ARCH_aarch64 arm64)
set(QIRDOME_DEBIAN_ARCH_arm64 arm64)
set(QIRDOME_DEBIAN_ARCH_x86_64 amd64)
set(QIRDOME_DEBIAN_ARCH_armv7l armhf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qirdome)
set(CPACK_PACKAGE_VENDOR "QIRDome")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QIRDOME_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QIRDOME_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
# Maintainer scripts 0755, the other control files 0644, as dpkg wants them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING)
  set(arch "${QIRDOME_DEBIAN_ARCH_${CMAKE_SYSTEM_PROCESSOR}}")
  if(NOT arch)
    message(WARNING "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}: no packages")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${arch})
  # dpkg-shlibdeps reads foreign objects with the target's binutils and
  # looks their libraries up in the target's multiarch folders.
  set(QIRDOME_CPACK_HOST_ARCH ${arch})
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake.in
               ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)

# Only the components this build makes are packaged: the INDI driver only
# where libindi was found, the Alpaca server only where libmicrohttpd and
# nlohmann-json were, the tools only with QIRDOME_BUILD_TOOLS.
set(QIRDOME_COMPONENT_TARGET_plugin QIRDome)
set(QIRDOME_COMPONENT_TARGET_tools domehost)
set(QIRDOME_COMPONENT_TARGET_indi indi_qir_dome)
set(QIRDOME_COMPONENT_TARGET_alpaca qirdome-alpaca)
# Control files of a package besides its file list: its maintainer scripts
# are debian/<package>.{preinst,postinst,prerm,postrm} (copied below under
# the names dpkg wants), other control files (conffiles) a component's
# folder lists in the global property QIRDOME_PACKAGE_CONTROL_EXTRA_<component>.
# The plug-in's package makes (and a purge removes) the folder of the
# settings store every host shares, /var/lib/qirdome (debian/qirdome.postinst).

# What Debian wants in every package besides its programs: the copyright
# file (debian/copyright), the changelog (debian/changelog, installed as
# changelog.Debian.gz, compressed with gzip -n9) in /usr/share/doc/<package>/,
# and the package's lintian overrides (debian/<package>.lintian-overrides,
# where there is one: each override with a comment giving its reason) in
# /usr/share/lintian/overrides/<package>. Only in the packages
# (scripts/package.sh turns this on), not in an install from source.
option(QIRDOME_DEBIAN_FILES "Install the Debian packages' copyright, changelog and lintian overrides" OFF)
if(QIRDOME_DEBIAN_FILES)
  set(qirdome_changelog ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
  add_custom_command(OUTPUT ${qirdome_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
    COMMAND sh -c "gzip -n9 <\"$0\" >\"$1.tmp\" && mv \"$1.tmp\" \"$1\""
            ${PROJECT_SOURCE_DIR}/debian/changelog ${qirdome_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog
    COMMENT "changelog.Debian.gz"
    VERBATIM)
  add_custom_target(debian-changelog ALL DEPENDS ${qirdome_changelog})
endif()
set(CPACK_COMPONENTS_ALL "")
foreach(row IN LISTS QIRDOME_PACKAGES)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 comp)
  list(GET fields 1 name)
  list(GET fields 2 section)
  list(GET fields 3 depends)
  list(GET fields 4 summary)
  string(TOUPPER ${comp} COMP)
  if(NOT TARGET ${QIRDOME_COMPONENT_TARGET_${comp}})
    continue()
  endif()
  list(APPEND CPACK_COMPONENTS_ALL ${comp})
  set(CPACK_DEBIAN_${COMP}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${COMP}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${COMP}_DISPLAY_NAME "${name}")
  set(CPACK_COMPONENT_${COMP}_DESCRIPTION "${summary}\n${QIRDOME_PACKAGE_TEXT_${comp}}")
  if(depends)
    set(CPACK_DEBIAN_${COMP}_PACKAGE_DEPENDS "${depends}")
  endif()
  if(QIRDOME_DEBIAN_FILES)
    install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${qirdome_changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${comp})
    if(EXISTS ${PROJECT_SOURCE_DIR}/debian/${name}.lintian-overrides)
      install(FILES ${PROJECT_SOURCE_DIR}/debian/${name}.lintian-overrides
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
              RENAME ${name} COMPONENT ${comp})
    endif()
  endif()
  get_property(control GLOBAL PROPERTY QIRDOME_PACKAGE_CONTROL_EXTRA_${comp})
  foreach(script preinst postinst prerm postrm)
    if(EXISTS ${PROJECT_SOURCE_DIR}/debian/${name}.${script})
      configure_file(${PROJECT_SOURCE_DIR}/debian/${name}.${script}
                     ${CMAKE_BINARY_DIR}/debian/${name}/${script} COPYONLY)
      list(APPEND control ${CMAKE_BINARY_DIR}/debian/${name}/${script})
    endif()
  endforeach()
  if(control)
    set(CPACK_DEBIAN_${COMP}_PACKAGE_CONTROL_EXTRA "${control}")
  endif()
  # Everything but the plug-in itself loads the plug-in.
  if(NOT comp STREQUAL plugin)
    set(CPACK_COMPONENT_${COMP}_DEPENDS plugin)
  endif()
endforeach()

include(CPack)
