# Install rules: the library, the quorvanta command, every public header (the
# hand-written ones, the generated protobuf headers and the .proto files they
# come from), an exported CMake package (find_package(Quorvanta CONFIG) gives
# Quorvanta::quorvanta) and quorvanta.pc for pkg-config.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVANTA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvanta)

set_target_properties(quorvanta PROPERTIES EXPORT_NAME quorvanta)
target_include_directories(quorvanta PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS quorvanta EXPORT QuorvantaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The command is exported too, as Quorvanta::quorvanta_command, so that a
# project may run it (on its own calculators, with --load) in its tests.
install(TARGETS quorvanta_command EXPORT QuorvantaTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Headers and .proto files from the source tree; tests and test helpers stay
# behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/quorvanta/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvanta
  FILES_MATCHING PATTERN "*.h" PATTERN "*.proto"
  PATTERN "*_test.h" EXCLUDE
  PATTERN "*_test_util.h" EXCLUDE
  PATTERN "testdata" EXCLUDE
  PATTERN "testing" EXCLUDE
  PATTERN "tools" EXCLUDE
  PATTERN "javatests" EXCLUDE)
# Generated protobuf headers from the build tree.
install(DIRECTORY ${PROJECT_BINARY_DIR}/quorvanta/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvanta
  FILES_MATCHING PATTERN "*.pb.h"
  PATTERN "CMakeFiles" EXCLUDE
  PATTERN "testdata" EXCLUDE
  PATTERN "javatests_classes" EXCLUDE
  PATTERN "testing" EXCLUDE
  PATTERN "tools" EXCLUDE)

install(EXPORT QuorvantaTargets
  NAMESPACE Quorvanta::
  DESTINATION ${QUORVANTA_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/QuorvantaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvantaConfig.cmake
  INSTALL_DESTINATION ${QUORVANTA_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/QuorvantaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/QuorvantaConfig.cmake
  ${PROJECT_BINARY_DIR}/QuorvantaConfigVersion.cmake
  DESTINATION ${QUORVANTA_INSTALL_CMAKEDIR})

# pkg-config: the dependencies are named by their own .pc files (Debian ships
# them for protobuf, glog and each Abseil library).
set(QUORVANTA_PC_REQUIRES
  "protobuf libglog absl_base absl_status absl_statusor absl_strings absl_str_format absl_synchronization absl_time absl_flat_hash_map absl_flat_hash_set absl_node_hash_map absl_btree absl_flags absl_optional absl_span absl_cord")
file(RELATIVE_PATH QUORVANTA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvanta.pc.in
  ${PROJECT_BINARY_DIR}/quorvanta.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvanta.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
