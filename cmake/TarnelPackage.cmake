# "cpack -G DEB" from the build folder: one Debian package of everything "cmake --install" puts in place, under
# /usr, its dependencies computed by dpkg-shlibdeps from the libraries the programs link.
set(CPACK_PACKAGE_NAME tarnel)
set(CPACK_PACKAGE_VENDOR "Tarnel")
# Who answers for the package and where it lives: set them when building a package to hand out.
set(TARNEL_PACKAGE_CONTACT "Tarnel maintainers <maintainers@tarnel.invalid>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")
set(TARNEL_PACKAGE_HOMEPAGE "https://tarnel.invalid/" CACHE STRING "Homepage field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TARNEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back-office tools of the Tarnel IP address management")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dastrel runs Tarnel scripts (backups, host discoveries, query-collection reports and exports, SQL) against\n\
a Firebird 3.0 database; quennet schedules them in the user's crontab; morwick maintains Firebird servers\n\
and databases.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The embedded engine and the tools the backup and restore jobs start.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "firebird3.0-utils, libfbclient2, cron")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARNEL_PACKAGE_HOMEPAGE}")
set(CPACK_TARNEL_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in ${CPACK_TARNEL_DEBIAN_DIR}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/copyright ${CPACK_TARNEL_DEBIAN_DIR}/copyright COPYONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/TarnelPackageStaging.cmake)
include(CPack)
