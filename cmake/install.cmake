# Installation: headers, both libraries, a CMake package and qcpack.pc.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qcpack
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(TARGETS qcpack qcpack_static EXPORT qcpackTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qcpackTargets NAMESPACE qcpack::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qcpack)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qcpackConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qcpackConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qcpack)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qcpackConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qcpackConfig.cmake ${PROJECT_BINARY_DIR}/qcpackConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qcpack)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qcpack.pc.in ${PROJECT_BINARY_DIR}/qcpack.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qcpack.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
