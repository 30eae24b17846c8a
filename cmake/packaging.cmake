# Install layout and packages.
#
# Install components (cmake --install BUILD [--component NAME]):
#   device  what the device runs: the seven programs in sbin, libquor.a in
#           lib, its C headers in include
#   tools   host tools: vxctl, vxwire, their man pages, the Wireshark
#           dissector where Wireshark loads Lua plugins
#   sim     stand-ins for what a machine without MoCA hardware lacks: quord
#           in bin, libhwsim.so in lib/vexil, and on a host the console
#           wrapper hwsim-console
#   kmod    ethdbg.ko for the host's kernel, in lib/modules/RELEASE/extra
#           (host build with kernel headers only; installed only when named)
# Tests, benchmarks, fuzz targets and test support install nothing.
#
# Packages (cpack, Debian format): the host build packs tools and sim as
# vexil-tools and vexil-sim, the device build packs device as vexil-device
# (Architecture mips). The simulators never go into the device package.

set(VX_PACKAGE_VERSION 1.0.0 CACHE STRING "Version of the installable packages")

# Wireshark finds Lua plugins in <prefix>/lib/<multiarch>/wireshark/plugins
# (prefix /usr for the system's Wireshark).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VX_WIRESHARK_PLUGIN_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
  set(VX_WIRESHARK_PLUGIN_DIR lib/wireshark/plugins)
endif()
# libhwsim.so is only ever preloaded, so it stays out of the linker's path.
set(VX_SIM_LIB_DIR lib/vexil)

# Man pages of the host tools, compressed as Debian installs them.
if(VX_HOST_TOOLS)
  set(vx_man_pages "")
  foreach(page vxctl.1 vxwire.1)
    set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/docs/man/${page} > ${gz}
      DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/${page}
      COMMENT "Compressing man page ${page}")
    list(APPEND vx_man_pages ${gz})
  endforeach()
  add_custom_target(vx_man_pages ALL DEPENDS ${vx_man_pages})
  install(FILES ${vx_man_pages} DESTINATION share/man/man1 COMPONENT tools)
endif()

# Packages exist for the plain host build and the device build only.
if(VX_NATIVE)
  set(CPACK_COMPONENTS_ALL tools sim)
elseif(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL device)
else()
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexil)
set(CPACK_PACKAGE_VERSION ${VX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexil")
set(CPACK_PACKAGE_CONTACT "Vexil developers <vexil@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vexil-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Controller and link tools for vxagent traffic-test agents
vxctl drives vxagent agents over their control link: identification,
validated TCP and UDP traffic tests, and scripts of protocol commands.
vxwire decodes captures of the control link into JSON and encodes JSON
back. Includes a Wireshark dissector of the control link and the clock
synchronisation.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME vexil-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_SIM_DESCRIPTION
  "Simulators of the MoCA daemon, driver and chips
quord stands in for the MoCA management daemon, so that the MoCA tools run
on a machine without MoCA hardware. libhwsim.so, preloaded into the hardware
test console (hwsim-console runs it so), simulates the MoCA kernel driver
and chips.")

# The device build: Debian's mips port names the packages of the C and C++
# runtimes the programs link; the versions are those of the toolchain.
set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME vexil-device)
set(CPACK_DEBIAN_DEVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DEVICE_DESCRIPTION
  "Device programs of the MoCA network device
vxagent (traffic-test agent), quorcfg, quorrst, quormem, quorfwupd (MoCA
tools), quorhwtst (hardware test console), mtdcfg (configuration partition
tool), and the MoCA management library libquor with its headers.")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  execute_process(COMMAND ${CMAKE_C_COMPILER} -dM -E -include features.h -x c /dev/null
    OUTPUT_VARIABLE vx_defines RESULT_VARIABLE vx_rc)
  if(vx_rc EQUAL 0 AND vx_defines MATCHES "__GLIBC__ ([0-9]+)" )
    set(vx_glibc ${CMAKE_MATCH_1})
    string(REGEX MATCH "__GLIBC_MINOR__ ([0-9]+)" _ "${vx_defines}")
    string(APPEND vx_glibc ".${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "cannot tell the C library version of ${CMAKE_C_COMPILER}")
  endif()
  string(REGEX MATCH "^[0-9]+" vx_gcc ${CMAKE_CXX_COMPILER_VERSION})
  set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "libc6 (>= ${vx_glibc}), libgcc-s1, libstdc++6 (>= ${vx_gcc})")
endif()

include(CPack)
