# Install rules and the Debian packages built from them with CPack (tools/package.sh):
#   quillmere       the client, its desktop entry and icons
#   quillmere-shop  the sandbox shop with its demo catalogue under share/quillmere-shop
# The packages' library dependencies come from dpkg-shlibdeps; only the CJK font is named by hand, because
# nothing links it and the pages need it for their Chinese texts.
if(NOT UNIX OR APPLE)
    return()
endif()
include(GNUInstallDirs)
find_program(QUILLMERE_GZIP gzip REQUIRED)

set(QUILLMERE_PACKAGE_MAINTAINER "Quillmere developers <packages@quillmere.example.org>"
    CACHE STRING "Maintainer named in the Debian packages")

install(TARGETS quillmere RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/resources/quillmere.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
foreach(size 32 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/quillmere-${size}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quillmere.png
        COMPONENT client)
endforeach()

if(QUILLMERE_BUILD_SHOP)
    install(TARGETS quillmere-shop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT shop)
    # The shop serves the pictures and pages named in the catalogue from the catalogue's own folder.
    install(FILES ${PROJECT_SOURCE_DIR}/shop/demo/catalogue.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmere-shop COMPONENT shop)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/shop/demo/pictures ${PROJECT_SOURCE_DIR}/shop/demo/pages
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmere-shop COMPONENT shop)
endif()

file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian/man)
foreach(page quillmere quillmere-shop)
    # -n leaves the name and time out of the header, as Debian asks.
    execute_process(COMMAND ${QUILLMERE_GZIP} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/${page}.1
        OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/debian/man/${page}.1.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/man/quillmere.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
if(QUILLMERE_BUILD_SHOP)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/man/quillmere-shop.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT shop)
endif()

# Debian policy wants a copyright file and, for a native package, a changelog.gz in each package's doc folder.
string(TIMESTAMP changelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package quillmere quillmere-shop)
    set(docDir ${CMAKE_CURRENT_BINARY_DIR}/debian/${package})
    file(WRITE ${docDir}/changelog
        "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
        "  * Release ${PROJECT_VERSION}.\n\n"
        " -- ${QUILLMERE_PACKAGE_MAINTAINER}  ${changelogDate}\n")
    execute_process(COMMAND ${QUILLMERE_GZIP} -9nf ${docDir}/changelog COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/quillmere/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmere COMPONENT client)
if(QUILLMERE_BUILD_SHOP)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        ${CMAKE_CURRENT_BINARY_DIR}/debian/quillmere-shop/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmere-shop COMPONENT shop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "Quillmere developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
if(QUILLMERE_BUILD_SHOP)
    list(APPEND CPACK_COMPONENTS_ALL shop)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLMERE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillmere.example.org/")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quillmere)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS fonts-noto-cjk)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "storefront client that sells one software product
Pick a version, enter a mobile number, pay by scanning a QR code with Alipay or
WeChat Pay and receive a card key and a download link to copy or save.")

set(CPACK_DEBIAN_SHOP_PACKAGE_NAME quillmere-shop)
set(CPACK_DEBIAN_SHOP_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SHOP_DESCRIPTION "sandbox shop server for the Quillmere client
Serves a demo catalogue with its pictures over HTTP on loopback, takes orders
and lets them be paid from its home page, so that the client runs end to end
without a real shop.")

include(CPack)
