# The Debian package of everything the install rules lay out:
# kinshield_<version>_amd64.deb, made by cpack in the build folder
# (scripts/package.sh). The shared libraries the programs link give most of
# its dependencies (dpkg-shlibdeps); the rest are the programs the suite
# and its maintainer scripts run. The maintainer scripts (postinst, prerm,
# postrm here) make the suite's group and folders, write the settings the
# programs read, and start and stop the services.
set(ks_debian_dir ${CMAKE_CURRENT_SOURCE_DIR}/debian)
foreach(script postinst prerm postrm)
  configure_file(${ks_debian_dir}/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kinshield)
set(CPACK_PACKAGE_VERSION ${KS_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Kinshield")
set(CPACK_PACKAGE_CONTACT "Kinshield <packaging@kinshield.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "family web protection: a parent's rules for each member's web, mail and programs")
set(CPACK_PACKAGE_DESCRIPTION
    "Each member's web, mail and instant-message traffic and the programs they start are matched against the rules a parent sets: pages allowed or blocked by category, time allowance, safe search, private data kept from being posted, everything logged and reported.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd (passwd), the services' manager and its bus, nft for taking the
# redirect tables away at removal, pkexec for the client's first run.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, dbus, passwd, nftables, pkexec")
# The help pages and report pages open in the desktop's browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Nothing is stripped after linking: the signatures cover the files as
# linked (a release build links them stripped).
set(CPACK_STRIP_FILES OFF)
include(CPack)
