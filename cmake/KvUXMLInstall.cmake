# Installation: the libraries, their headers, the tool and the shipped data, with a CMake
# package (find_package(kvuxml) -> kvuxml::kvuxml) and a pkg-config file (kvuxml.pc).
include(CMakePackageConfigHelpers)

set(KVUXML_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvuxml)
# FindDataFile looks for the shipped data in ../share/kvuxml beside the executable.
set(KVUXML_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/kvuxml)

# The library and the platform modules it is built on, all static.
set(kvuxml_install_targets kvuxml kvcom kvutil kvxmlparser kvodapi kvodyplugin)
install(TARGETS ${kvuxml_install_targets}
  EXPORT kvuxmlTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Exported headers and the platform interfaces they include (never platform/*/src).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kvuxml
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
file(GLOB kvuxml_platform_include_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/platform/*/include/*)
foreach(dir IN LISTS kvuxml_platform_include_dirs)
  if(IS_DIRECTORY ${dir})
    install(DIRECTORY ${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  endif()
endforeach()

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

# The pkg-config file, relocatable: its prefix is found from where the file lies. The libraries
# are static: link with `pkg-config --static --libs kvuxml`.
file(RELATIVE_PATH KVUXML_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvuxml.pc.in ${PROJECT_BINARY_DIR}/kvuxml.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvuxml.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
