# Installs the build tree, configures the host project against the
# installed package, builds and runs it.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
foreach(f include/qcpack/qcpack.h include/qcpack/version.h lib/pkgconfig/qcpack.pc)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(variant shared static)
  set(dir ${WORK_DIR}/host-${variant})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/host -B ${dir} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DQCPACK_VARIANT=${variant} -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
  run(${CMAKE_COMMAND} --build ${dir})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib ${dir}/host)
endforeach()
# pkg-config sees the package and its private requirements.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/lib/pkgconfig pkg-config --static --libs qcpack)
