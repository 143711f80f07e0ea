# Install layout (bin/agent, etc/cfg.json, an empty plugin directory and the alerting rules under
# one prefix, /opt/agent by default: the layout the -c default assumes; the systemd unit in
# AGENT_SYSTEMD_UNIT_DIR, where systemd finds it before /opt is mounted) and the Debian package
# built from it by `cpack -G DEB`.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/agent CACHE PATH "Install prefix" FORCE)
endif()

install(TARGETS agent RUNTIME DESTINATION bin)
# The packaged configuration is a real host's: ip resolved at start, zk and transfer.token for the
# operator to set (`agent -t` refuses the file until then). etc/cfg.example.json serves the local
# stack.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/cfg.json DESTINATION etc)
install(DIRECTORY DESTINATION plugin
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(AGENT_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Directory of the installed systemd unit")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/talvex-agent.service DESTINATION ${AGENT_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/alerts/agent_alerts.yml DESTINATION share/alerts)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvex-agent)
set(CPACK_PACKAGE_VERSION 2.4.8)
set(CPACK_PACKAGE_VENDOR talvex)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host monitoring agent: collects host metrics and ships them upstream")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/agent)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "talvex agent team <agent@talvex.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies of the linked shared libraries are found by dpkg-shlibdeps; libcurl is loaded at
# run time (upload mode, downloads) and pgrep comes from procps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, procps")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/opt/agent/etc/cfg.json\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_BINARY_DIR}/packaging/conffiles;${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/prerm;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
