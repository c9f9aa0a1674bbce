# Installs the build tree into a fresh prefix and builds hosts against it
# as outside projects do: the examples and the host project with
# find_package, and the host compiled by hand with the flags pkg-config
# gives, against the shared library (qcpack) and the static one
# (qcpack-static). Then checks that a staged install (DESTDIR) names the
# final prefix.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${LIBDIR}" OR IS_ABSOLUTE "${INCLUDEDIR}")
  message(FATAL_ERROR "the check wants library and include directories below the prefix")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  string(STRIP "${out}" out)
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect what got want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}: got '${got}', wanted '${want}'")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
set(installed
  ${INCLUDEDIR}/qcpack/qcpack.h ${INCLUDEDIR}/qcpack/version.h
  ${LIBDIR}/libqcpack.a ${LIBDIR}/libqcpack.so
  ${LIBDIR}/pkgconfig/qcpack.pc ${LIBDIR}/pkgconfig/qcpack-static.pc
  ${LIBDIR}/cmake/qcpack/qcpackConfig.cmake)
if(WITH_TOOL)
  list(APPEND installed ${BINDIR}/qcpack ${MANDIR}/man1/qcpack.1 ${DATADIR}/bash-completion/completions/qcpack)
endif()
foreach(f ${installed})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
if(WITH_TOOL)
  run(${PREFIX}/${BINDIR}/qcpack -V)
  if(NOT run_output MATCHES "^qcpack [0-9]+\\.[0-9]+\\.[0-9]+ ")
    message(FATAL_ERROR "installed qcpack -V says '${run_output}'")
  endif()
endif()

# The .pc files name this prefix, whatever the build was configured with.
foreach(module qcpack qcpack-static)
  run(${PKG_CONFIG} --variable=prefix ${module})
  expect("${module}: prefix" "${run_output}" "${PREFIX}")
  run(${PKG_CONFIG} --variable=libdir ${module})
  expect("${module}: libdir" "${run_output}" "${PREFIX}/${LIBDIR}")
  # The prefix is inside the build tree here: nothing else of it may show.
  file(READ ${PREFIX}/${LIBDIR}/pkgconfig/${module}.pc text)
  string(REPLACE "${PREFIX}" "" rest "${text}")
  string(FIND "${rest}" "${BUILD_DIR}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${module}.pc names the build tree:\n${text}")
  endif()
endforeach()
run(${PKG_CONFIG} --cflags qcpack)
expect("qcpack: --cflags" "${run_output}" "-I${PREFIX}/${INCLUDEDIR}")
run(${PKG_CONFIG} --libs qcpack)
expect("qcpack: --libs" "${run_output}" "-L${PREFIX}/${LIBDIR} -lqcpack")
run(${PKG_CONFIG} --libs qcpack-static)
if(NOT run_output MATCHES "^${PREFIX}/${LIBDIR}/libqcpack\\.a .*-lzstd" OR NOT run_output MATCHES "-llz4"
   OR NOT run_output MATCHES "-lcrypto")
  message(FATAL_ERROR "qcpack-static: --libs gives '${run_output}'")
endif()

# find_package: the host project against either library, and the examples.
foreach(variant shared static)
  set(dir ${WORK_DIR}/host-${variant})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/host -B ${dir} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DQCPACK_VARIANT=${variant} -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
  run(${CMAKE_COMMAND} --build ${dir})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ${dir}/host)
endforeach()
set(dir ${WORK_DIR}/examples)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${dir} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}")
run(${CMAKE_COMMAND} --build ${dir})
# zstd frames (2750), then encrypted with the first cipher too.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}
    ${dir}/qcpack_example_host ${SOURCE_DIR}/examples/pack_file.cc 2750)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}
    ${dir}/qcpack_example_host ${SOURCE_DIR}/examples/pack_file.cc 2750 1)
if(NOT run_output MATCHES "identical")
  message(FATAL_ERROR "the example host says:\n${run_output}")
endif()

# pkg-config: the host compiled with what it gives. The shared build must
# load libqcpack from this prefix; the static one must not load it at all.
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
foreach(variant shared static)
  if(variant STREQUAL "shared")
    run(${PKG_CONFIG} --cflags --libs qcpack)
  else()
    run(${PKG_CONFIG} --static --cflags --libs qcpack-static)
  endif()
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  set(host ${WORK_DIR}/pc-host-${variant})
  run(${CXX} -std=c++17 ${host_flags} ${SOURCE_DIR}/tests/package/host/host.cc -o ${host} ${flags})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ldd ${host})
  set(loaded "${run_output}")
  if(variant STREQUAL "shared")
    string(REGEX MATCH "libqcpack\\.so[^\n]*" line "${loaded}")
    string(FIND "${line}" "=> ${PREFIX}/${LIBDIR}/libqcpack.so" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the pkg-config shared host does not load libqcpack from ${PREFIX}:\n${loaded}")
    endif()
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/${LIBDIR} ${host})
  else()
    if(loaded MATCHES "libqcpack")
      message(FATAL_ERROR "the pkg-config static host loads the shared library:\n${loaded}")
    endif()
    run(${host})
  endif()
endforeach()

# A staged install names the prefix it is staged for, not the stage.
set(STAGE ${WORK_DIR}/stage)
set(FINAL /opt/qcpack-staged)
run(${CMAKE_COMMAND} -E env DESTDIR=${STAGE} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${FINAL})
set(ENV{PKG_CONFIG_PATH} ${STAGE}${FINAL}/${LIBDIR}/pkgconfig)
foreach(module qcpack qcpack-static)
  run(${PKG_CONFIG} --variable=prefix ${module})
  expect("${module} staged in ${STAGE}: prefix" "${run_output}" "${FINAL}")
endforeach()
