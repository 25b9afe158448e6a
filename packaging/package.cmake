# Desktop metadata, documentation and the Debian package (`scripts/package`: `cpack -G DEB` from
# the release build). Included from the top-level CMakeLists.txt after the programs' install rules.

set(LARK_GATE_PACKAGE lark-gate)
set(LARK_GATE_HOMEPAGE "https://larkgate.dev/")
set(LARK_GATE_MAINTAINER "Lark Gate maintainers <maintainers@larkgate.dev>")
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PACKAGING_OUT})

# AppStream metadata: the software centre's page, named by the application id.
configure_file(${PACKAGING_DIR}/metainfo.xml.in ${PACKAGING_OUT}/${OPENER_APP_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${PACKAGING_OUT}/${OPENER_APP_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual page and the changelog, compressed as Debian wants them (-n: no name or time inside,
# so the bytes depend on the text only).
execute_process(COMMAND date -u -R -d "${LARK_GATE_RELEASE_DATE}" OUTPUT_VARIABLE LARK_GATE_RELEASE_DATE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PACKAGING_DIR}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PACKAGING_OUT}/lark-gate.1.gz
  COMMAND ${GZIP} -9nc ${PACKAGING_DIR}/lark-gate.1 > ${PACKAGING_OUT}/lark-gate.1.gz
  DEPENDS ${PACKAGING_DIR}/lark-gate.1)
add_custom_command(OUTPUT ${PACKAGING_OUT}/changelog.gz
  COMMAND ${GZIP} -9nc ${PACKAGING_OUT}/changelog > ${PACKAGING_OUT}/changelog.gz
  DEPENDS ${PACKAGING_OUT}/changelog)
add_custom_target(lark_gate_docs ALL DEPENDS ${PACKAGING_OUT}/lark-gate.1.gz ${PACKAGING_OUT}/changelog.gz)
install(FILES ${PACKAGING_OUT}/lark-gate.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LARK_GATE_PACKAGE})
install(FILES ${PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LARK_GATE_PACKAGE})
install(FILES ${PACKAGING_DIR}/lark-gate.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME lark-gate)

# The package: everything above, under /usr. DESTDIR staging keeps CMAKE_INSTALL_PREFIX at /usr,
# which the desktop entry's Exec is written from.
# The package is made from the programs alone: cpack does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME ${LARK_GATE_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lark Gate")
set(CPACK_PACKAGE_CONTACT ${LARK_GATE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop link router with a drop zone and rules")
set(CPACK_PACKAGE_DESCRIPTION "Lark Gate opens each web link in the application your rules choose.
A small drop zone floats above every window: drop a link on it, or make Lark
Gate the desktop's handler for web links, and it looks up your rules (by
domain, host, prefix or pattern) and opens the link in that rule's browser or
browser profile, or asks you in a small picker.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LARK_GATE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LARK_GATE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
