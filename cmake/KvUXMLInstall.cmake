# Installation: the libraries, their headers, the tool and the shipped data, with a CMake
# package (find_package(kvuxml) -> kvuxml::kvuxml) and a pkg-config file (kvuxml.pc).
include(CMakePackageConfigHelpers)

set(KVUXML_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvuxml)
# The shipped data. The installed library finds it from where it lies itself (shared build),
# from where the installed headers lie (static build: KvUInstalledData.h below), or from where
# the executable lies (../share/kvuxml beside bin/); see KvUResource::FindDataFile.
set(KVUXML_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kvuxml)

# The library and the platform modules it is built on: static, or shared with the soname
# lib<name>.so.<major>.<minor> when BUILD_SHARED_LIBS is on.
set(kvuxml_install_targets kvuxml kvcom kvutil kvxmlparser kvodapi kvodyplugin)
install(TARGETS ${kvuxml_install_targets}
  EXPORT kvuxmlTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Exported headers and the platform interfaces they include (never platform/*/src, never the
# test hooks of kvcom/KvComTest.h).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kvuxml
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
file(GLOB kvuxml_platform_include_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/platform/*/include/*)
foreach(dir IN LISTS kvuxml_platform_include_dirs)
  if(IS_DIRECTORY ${dir})
    install(DIRECTORY ${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h"
      PATTERN "KvComTest.h" EXCLUDE)
  endif()
endforeach()
# The installed headers record where the installed data lies relative to them.
file(RELATIVE_PATH KVUXML_INCLUDE_TO_DATA ${CMAKE_INSTALL_FULL_INCLUDEDIR}/kvutil
  ${CMAKE_INSTALL_FULL_DATADIR}/kvuxml)
configure_file(${PROJECT_SOURCE_DIR}/cmake/KvUInstalledData.h.in
  ${PROJECT_BINARY_DIR}/installed/kvutil/KvUInstalledData.h @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/installed/kvutil/KvUInstalledData.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvutil)

if(TARGET kvuxml_tool)
  install(TARGETS kvuxml_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${KVUXML_INSTALL_DATADIR})

# The CMake package.
install(EXPORT kvuxmlTargets NAMESPACE kvuxml:: DESTINATION ${KVUXML_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvuxmlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvuxmlConfig.cmake
  INSTALL_DESTINATION ${KVUXML_INSTALL_CMAKEDIR}
  PATH_VARS KVUXML_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvuxmlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvuxmlConfig.cmake
  ${PROJECT_BINARY_DIR}/kvuxmlConfigVersion.cmake
  DESTINATION ${KVUXML_INSTALL_CMAKEDIR})

# The pkg-config file, relocatable: its prefix is found from where the file lies. With the
# static libraries, link with `pkg-config --static --libs kvuxml`.
file(RELATIVE_PATH KVUXML_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvuxml.pc.in ${PROJECT_BINARY_DIR}/kvuxml.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvuxml.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A Debian package of the installation: `cpack -G DEB` in the build folder.
set(CPACK_PACKAGE_NAME kvuxml)
set(CPACK_PACKAGE_VENDOR "kvuxml developers")
set(CPACK_PACKAGE_CONTACT "kvuxml developers <kvuxml@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The headers and the CMake package need the parser's development files; the libraries and the
# tool need its run-time libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxml2-dev, libxslt1-dev, pkg-config")
set(CPACK_GENERATOR DEB)
include(CPack)
