# Installation of the client library as a consumable package: headers under
# include/zaminfo/, the libraries, a CMake package (zaminfo::zaminfo), a
# pkg-config file and the response schema. The Debian packages are built
# from debian/ (scripts/build-packages.sh).
include(CMakePackageConfigHelpers)

set(ZAMINFO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zaminfo)

# Headers keep the source layout under the one prefix, so that <zaminfo/...>
# is all a consumer ever writes.
foreach(header ${ZAMINFO_HEADERS})
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/client ${header})
  get_filename_component(area ${relative} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zaminfo/${area})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/zaminfo/Version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zaminfo)

install(TARGETS ${ZAMINFO_INSTALL_TARGETS} EXPORT zaminfoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT zaminfoTargets NAMESPACE zaminfo:: DESTINATION ${ZAMINFO_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zaminfoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zaminfoConfig.cmake INSTALL_DESTINATION ${ZAMINFO_CMAKE_DIR})
# The SONAME carries the major version, so the package promises the same.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zaminfoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zaminfoConfig.cmake
              ${PROJECT_BINARY_DIR}/zaminfoConfigVersion.cmake
        DESTINATION ${ZAMINFO_CMAKE_DIR})

# pkg-config: Xerces-C is public (XMLConverter.h includes its headers);
# OpenSSL only matters to a static link.
file(RELATIVE_PATH ZAMINFO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZAMINFO_PC_TO_PREFIX "${ZAMINFO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zaminfo.pc.in ${PROJECT_BINARY_DIR}/zaminfo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zaminfo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/client/response/telo-response.xsd
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zaminfo)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
