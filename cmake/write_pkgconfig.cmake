# Writes qcpack.pc and qcpack-static.pc for the prefix being installed to.
# Run at install time (see install.cmake) with QCPACK_PC_* set. An
# absolute library or include directory is kept as it is; a relative one
# is below the prefix.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${QCPACK_PC_${kind}}")
    set(QCPACK_PC_${kind}_FULL "${QCPACK_PC_${kind}}")
  else()
    set(QCPACK_PC_${kind}_FULL "\${prefix}/${QCPACK_PC_${kind}}")
  endif()
endforeach()
foreach(module qcpack qcpack-static)
  configure_file("${QCPACK_PC_SOURCE_DIR}/${module}.pc.in" "${QCPACK_PC_OUTPUT_DIR}/${module}.pc" @ONLY)
endforeach()
