# Shared build settings: warnings, sanitizers and the module helper.
include(GNUInstallDirs)

add_library(kvuxml_build_flags INTERFACE)
target_compile_options(kvuxml_build_flags INTERFACE -Wall -Wextra
  $<$<BOOL:${KVUXML_WERROR}>:-Werror>)
if(KVUXML_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' instrumentation makes GCC's flow analysis report uninitialised values
  # inside the standard library (std::regex, std::optional) that are not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
# Thread sanitizer build (scripts/tsan.sh); cannot be combined with KVUXML_SANITIZE.
option(KVUXML_TSAN "Build with the thread sanitizer" OFF)
if(KVUXML_TSAN)
  if(KVUXML_SANITIZE)
    message(FATAL_ERROR "KVUXML_TSAN and KVUXML_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Source paths in messages and debug information are relative to the project root and the
# build folder, never the build machine's, so that builds in different folders give the same
# binaries (the build folder's map comes last: it wins where the build lies in the sources).
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
# The build tree's RPATH entries are relative to the binaries ($ORIGIN/...), so the string the
# install rewrites does not depend on the folder either.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# Shared builds (BUILD_SHARED_LIBS=ON) export only what the public headers mark for export
# (KV_EXPORT of kvcom/KvExport.h, visibility pragmas of the platform headers); everything
# else stays inside the library.
set(KVUXML_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

# kvuxml_add_module(<target> <dir>): a library (static unless BUILD_SHARED_LIBS) of the .cpp
# files of <dir>/src (or <dir>), with <dir>/include as its public include directory when there
# is one.
function(kvuxml_add_module target dir)
  if(EXISTS ${dir}/src)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  add_library(${target} ${sources})
  add_library(kvuxml::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${KVUXML_SOVERSION}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(EXISTS ${dir}/include)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${dir}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
  # Code of the build tree never reads the header that installation adds (KvUServices.h).
  target_compile_definitions(${target} PUBLIC $<BUILD_INTERFACE:KVUXML_BUILD_TREE>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:kvuxml_build_flags>)
endfunction()

# Installed shared libraries and programs find the libraries beside them, wherever the prefix
# is moved.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH kvuxml_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${kvuxml_bin_to_lib};$ORIGIN")
endif()
