# What `cmake --install` puts in place, under the GNU directory layout:
#   lib/libpendra.so.1.0.0, libpendra.so.1 (runtime), libpendra.so (development link)
#   include/pendra/pendra.h
#   lib/cmake/pendra/   find_package(pendra CONFIG) giving pendra::pendra, with a version file
#   lib/pkgconfig/pendra.pc
# Components: Runtime (the library) and Development (everything else).
include(CMakePackageConfigHelpers)
set(PENDRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pendra)

install(TARGETS pendra EXPORT pendraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/pendra/pendra.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pendra COMPONENT Development)

install(EXPORT pendraTargets NAMESPACE pendra:: FILE pendraTargets.cmake
  DESTINATION ${PENDRA_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pendraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pendraConfig.cmake INSTALL_DESTINATION ${PENDRA_CMAKE_DIR})
# A host built against 1.x runs with any later 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pendraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pendraConfig.cmake ${PROJECT_BINARY_DIR}/pendraConfigVersion.cmake
  DESTINATION ${PENDRA_CMAKE_DIR} COMPONENT Development)

# pendra.pc is relocatable: its prefix is found from its own folder, so that
# the file works wherever `cmake --install --prefix` (or a copy of the tree)
# puts it. Relative install folders are written against ${prefix}, so that
# pkg-config --define-variable=prefix=... still moves the whole package.
set(PENDRA_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${PENDRA_PC_DIR}")
  set(PENDRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # One ".." per folder between the prefix and pendra.pc.
  file(RELATIVE_PATH PENDRA_PC_UP "/prefix/${PENDRA_PC_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" PENDRA_PC_UP "${PENDRA_PC_UP}")
  set(PENDRA_PC_PREFIX "\${pcfiledir}/${PENDRA_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(PENDRA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(PENDRA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/pendra.pc.in ${PROJECT_BINARY_DIR}/pendra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pendra.pc DESTINATION ${PENDRA_PC_DIR} COMPONENT Development)
