# The Debian package of everything the install rules lay out:
# kinshield_<version>_amd64.deb, made by cpack in the build folder
# (scripts/package.sh). The shared libraries the programs link give most of
# its dependencies (dpkg-shlibdeps, KsShlibs.cmake); the rest are the
# programs the suite and its maintainer scripts run. The maintainer scripts
# (postinst, prerm, postrm here) make the suite's group and folders, write
# the settings the programs read, and start and stop the services.
set(ks_debian_dir ${CMAKE_CURRENT_SOURCE_DIR}/debian)
foreach(script postinst prerm postrm)
  configure_file(${ks_debian_dir}/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY)
endforeach()

# The documents a parent reads in /usr/share/doc/kinshield: what the suite
# needs before a member can log in (README.Debian), the copyright and the
# changelog (compressed as Debian wants it, reproducibly), and lintian's
# overrides with their reasons.
configure_file(${ks_debian_dir}/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
                   COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
set(ks_doc_dir /usr/share/doc/kinshield)
install(FILES ${ks_debian_dir}/copyright ${ks_debian_dir}/README.Debian ${CMAKE_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${ks_doc_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${ks_debian_dir}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME kinshield
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The library dependencies of every program and library the package holds
# (the installable targets): the view's own (WebKit) recommended, the rest
# required. The view shows the parent's console and the log viewer; the
# core, the member's client and the update service run without it.
set(ks_recommended_targets ksview)
get_target_property(ks_packaged_targets ks_installable MANUALLY_ADDED_DEPENDENCIES)
set(ks_shlibs_files "")
set(ks_shlibs_targets "")
foreach(target IN LISTS ks_packaged_targets)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    continue()
  endif()
  set(field depends)
  if(target IN_LIST ks_recommended_targets)
    set(field recommends)
  endif()
  string(APPEND ks_shlibs_files "${field} $<TARGET_FILE:${target}>\n")
  list(APPEND ks_shlibs_targets ${target})
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/debian/shlibs-files.txt CONTENT "${ks_shlibs_files}")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/shlibs.cmake
                   COMMAND ${CMAKE_COMMAND} -DFILES=${CMAKE_BINARY_DIR}/debian/shlibs-files.txt
                           -DWORK=${CMAKE_BINARY_DIR}/debian/shlibs -DOUT=${CMAKE_BINARY_DIR}/debian/shlibs.cmake
                           -P ${ks_debian_dir}/KsShlibs.cmake
                   DEPENDS ${ks_shlibs_targets} ${ks_debian_dir}/KsShlibs.cmake
                           ${CMAKE_BINARY_DIR}/debian/shlibs-files.txt VERBATIM)
add_custom_target(ks_debian_files DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz
                                          ${CMAKE_BINARY_DIR}/debian/shlibs.cmake)
add_dependencies(ks_installable ks_debian_files)
# Read by cpack when it makes the package.
configure_file(${ks_debian_dir}/CPackDebianDepends.cmake.in ${CMAKE_BINARY_DIR}/debian/CPackDebianDepends.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/debian/CPackDebianDepends.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kinshield)
set(CPACK_PACKAGE_VERSION ${KS_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Kinshield")
set(CPACK_PACKAGE_CONTACT "Kinshield <packaging@kinshield.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "family web protection: a parent's rules for each member's web, mail and programs")
set(CPACK_PACKAGE_DESCRIPTION
    "Each member's web, mail and instant-message traffic and the programs they
start are matched against the rules a parent sets: pages allowed or blocked
by category, time allowance, safe search, private data kept from being
posted, everything logged and reported.
.
A member can log in once the maker's web service is named:
/usr/share/doc/kinshield/README.Debian says how.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies come from CPackDebianDepends.cmake (above).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Only what the suite cannot run without: groupadd and useradd (passwd), the
# services' manager and its system bus (the services ask systemd and logind
# there), nft for taking the relay's table away at removal (the kernel keeps
# it until the next boot otherwise).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, default-dbus-system-bus | dbus-system-bus, passwd, nftables")
# pkexec: provider mode's first run, where a member's client has the parent
# consent to the socket filter's install; the help pages and report pages
# open in the desktop's browser.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, xdg-utils")
# The trust root is the administrator's to change: a conffile.
configure_file(${ks_debian_dir}/conffiles ${CMAKE_BINARY_DIR}/debian/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm
    ${CMAKE_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Nothing is stripped after linking: the signatures cover the files as
# linked (a release build links them stripped).
set(CPACK_STRIP_FILES OFF)
include(CPack)
