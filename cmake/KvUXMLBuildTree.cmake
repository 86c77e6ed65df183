# The programs of the build tree and the installed ones. Every executable built here (tests,
# examples, benchmarks, fuzz targets, the tool) is linked with the record of the project's data/
# folder, which the libraries use as the last data directory; the installed tool is linked again
# from the same objects without it. So nothing that is installed holds a path of the source or
# build tree, and two builds in different folders install the same files. The XSLT worker, which
# is installed as built, goes without it (it reads no data files).
configure_file(${CMAKE_CURRENT_LIST_DIR}/KvUBuildTreeData.cpp.in
  ${PROJECT_BINARY_DIR}/buildtree/KvUBuildTreeData.cpp @ONLY)
add_library(kvuxml_build_tree_data OBJECT ${PROJECT_BINARY_DIR}/buildtree/KvUBuildTreeData.cpp)

# The installed tool: the build tree's objects and libraries, without the record.
if(TARGET kvuxml_tool)
  add_executable(kvuxml_tool_installed $<TARGET_OBJECTS:kvuxml_tool>)
  get_target_property(kvuxml_tool_libraries kvuxml_tool LINK_LIBRARIES)
  target_link_libraries(kvuxml_tool_installed PRIVATE ${kvuxml_tool_libraries})
  get_target_property(kvuxml_tool_link_options kvuxml_tool LINK_OPTIONS)
  if(kvuxml_tool_link_options)
    target_link_options(kvuxml_tool_installed PRIVATE ${kvuxml_tool_link_options})
  endif()
  set_target_properties(kvuxml_tool_installed PROPERTIES OUTPUT_NAME kvuxml
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/installed/bin)
endif()

# kvuxml_build_tree_programs(<dir> <out>): the executables defined in <dir> and below.
function(kvuxml_build_tree_programs dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "kvuxml_tool_installed"
       AND NOT target STREQUAL "kvuxml_xslt_worker")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kvuxml_build_tree_programs(${subdir} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

kvuxml_build_tree_programs(${PROJECT_SOURCE_DIR} kvuxml_programs)
foreach(program IN LISTS kvuxml_programs)
  target_sources(${program} PRIVATE $<TARGET_OBJECTS:kvuxml_build_tree_data>)
endforeach()
