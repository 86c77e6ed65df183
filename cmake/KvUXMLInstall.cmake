# Installation: the libraries, their headers, the tool and the shipped data, with a CMake
# package (find_package(kvuxml) -> kvuxml::kvuxml) and a pkg-config file (kvuxml.pc). Three
# components, as the Debian packages split them (packaging/debian): runtime (the shared
# libraries and the data), dev (headers, development links, static libraries, the CMake package
# and the pkg-config file) and tool (the tool, its manual page and shell completions).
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
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Exported headers and the platform interfaces they include (never platform/*/src, never the
# test hooks of kvcom/KvComTest.h).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kvuxml
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
file(GLOB kvuxml_platform_include_dirs LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/platform/*/include/*)
foreach(dir IN LISTS kvuxml_platform_include_dirs)
  if(IS_DIRECTORY ${dir})
    install(DIRECTORY ${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
      FILES_MATCHING PATTERN "*.h" PATTERN "KvComTest.h" EXCLUDE)
  endif()
endforeach()
# The installed headers record where the installed data lies relative to them.
file(RELATIVE_PATH KVUXML_INCLUDE_TO_DATA ${CMAKE_INSTALL_FULL_INCLUDEDIR}/kvutil
  ${CMAKE_INSTALL_FULL_DATADIR}/kvuxml)
configure_file(${PROJECT_SOURCE_DIR}/cmake/KvUInstalledData.h.in
  ${PROJECT_BINARY_DIR}/installed/kvutil/KvUInstalledData.h @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/installed/kvutil/KvUInstalledData.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvutil COMPONENT dev)

if(TARGET kvuxml_tool_installed)
  install(TARGETS kvuxml_tool_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT tool)
  # The manual page (docs/kvuxml.1.in with the version and the data folder filled in) and the
  # completions for bash and zsh.
  set(KVUXML_MAN_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/kvuxml)
  configure_file(${PROJECT_SOURCE_DIR}/docs/kvuxml.1.in ${PROJECT_BINARY_DIR}/installed/kvuxml.1
    @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/installed/kvuxml.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/kvuxml.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kvuxml
    COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/_kvuxml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT tool)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION ${KVUXML_INSTALL_DATADIR}
  COMPONENT runtime)

# The CMake package.
install(EXPORT kvuxmlTargets NAMESPACE kvuxml:: DESTINATION ${KVUXML_INSTALL_CMAKEDIR}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvuxmlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvuxmlConfig.cmake
  INSTALL_DESTINATION ${KVUXML_INSTALL_CMAKEDIR}
  PATH_VARS KVUXML_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvuxmlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kvuxmlConfig.cmake
  ${PROJECT_BINARY_DIR}/kvuxmlConfigVersion.cmake
  DESTINATION ${KVUXML_INSTALL_CMAKEDIR} COMPONENT dev)

# The pkg-config file, relocatable: its prefix is found from where the file lies. With the
# static libraries, link with `pkg-config --static --libs kvuxml`.
file(RELATIVE_PATH KVUXML_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvuxml.pc.in ${PROJECT_BINARY_DIR}/kvuxml.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvuxml.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# The Debian packages of the installation: packaging/debian/build.sh (see packaging/README.md).
set(KVUXML_PACKAGE_MAINTAINER
  "kvuxml maintainers <maintainers@users.noreply.c-seed-fab61f7c.example>"
  CACHE STRING "Maintainer of the Debian packages")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/package.env CONTENT
"version='${PROJECT_VERSION}'
soversion='${KVUXML_SOVERSION}'
maintainer='${KVUXML_PACKAGE_MAINTAINER}'
libdir='${CMAKE_INSTALL_LIBDIR}'
shared='$<BOOL:${BUILD_SHARED_LIBS}>'
")
