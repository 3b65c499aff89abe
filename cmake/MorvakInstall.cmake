# What `cmake --install <build> --prefix <prefix>` puts under the prefix, for programs that use
# libmorvak-hw as a library:
#   include/libmorvakhw.h
#   lib/libmorvak-hw.so.<version>, .so.<major> (the SONAME) and .so
#   lib/libmorvak-{core,m,nw,tp,usb}.so      the stand-ins it needs, found through its RUNPATH
#   lib/pkgconfig/morvak-hw.pc
#   lib/cmake/morvak-hw/                      find_package(morvak-hw): target morvak-hw::morvak-hw
# (lib stands for CMAKE_INSTALL_LIBDIR.) The pkg-config and CMake files find the prefix from
# their own place, so the tree may be installed or moved anywhere.
include(CMakePackageConfigHelpers)

# The stand-ins are exported with the library (its imported target depends on them, so a
# program's link finds them); they need no other library of ours.
set(morvak_standins morvak-core morvak-m morvak-nw morvak-tp morvak-usb)

install(TARGETS morvak-hw ${morvak_standins}
  EXPORT morvak-hwTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/hwlib/include/libmorvakhw.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(morvak_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/morvak-hw)
install(EXPORT morvak-hwTargets NAMESPACE morvak-hw:: DESTINATION ${morvak_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/morvak-hwConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/morvak-hwConfig.cmake
  INSTALL_DESTINATION ${morvak_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/morvak-hwConfigVersion.cmake
  VERSION ${MORVAK_HW_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morvak-hwConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/morvak-hwConfigVersion.cmake
        DESTINATION ${morvak_cmake_dir})

# pkg-config: the prefix relative to the .pc file's own folder.
set(morvak_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH MORVAK_PC_PREFIX_FROM_PCFILEDIR /prefix/${morvak_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" MORVAK_PC_PREFIX_FROM_PCFILEDIR "${MORVAK_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/morvak-hw.pc.in ${CMAKE_CURRENT_BINARY_DIR}/morvak-hw.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morvak-hw.pc DESTINATION ${morvak_pc_dir})
