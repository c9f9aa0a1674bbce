# Installation: headers, both libraries, a CMake package, the pkg-config
# modules qcpack (shared) and qcpack-static, and the tool's man page and
# bash completion.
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

# The .pc files name the prefix the package is installed to, which is
# known only when installing (`cmake --install --prefix P` changes it), so
# they are written then, by cmake/write_pkgconfig.cmake, into the build
# tree and installed from there. DESTDIR is not part of the prefix they
# name: a staged tree is meant to be moved to the prefix afterwards.
set(QCPACK_PC_STAGE ${PROJECT_BINARY_DIR}/pkgconfig-install)
install(CODE "
  set(QCPACK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QCPACK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QCPACK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QCPACK_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(QCPACK_PC_VERSION \"${PROJECT_VERSION}\")
  set(QCPACK_PC_STATIC_LIBRARY \"$<TARGET_FILE_NAME:qcpack_static>\")
  set(QCPACK_PC_SOURCE_DIR \"${PROJECT_SOURCE_DIR}/cmake\")
  set(QCPACK_PC_OUTPUT_DIR \"${QCPACK_PC_STAGE}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_pkgconfig.cmake\")
")
install(FILES ${QCPACK_PC_STAGE}/qcpack.pc ${QCPACK_PC_STAGE}/qcpack-static.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tool's manual page and bash completion, beside the tool.
if(QCPACK_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/qcpack.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/qcpack.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qcpack)
endif()
