# One static library per layer of src/ (src/README.md lists them), each
# linking only the layers below it.
#
# A layer's headers are reachable only through the include directories of
# the libraries that link it, so that an include of a layer above is a build
# error ("No such file or directory"), not a link error or nothing at all:
# nothing is compiled with -I src. Instead each layer has an include root of
# its own under BUILD/layers/NAME holding one symbolic link, NAME ->
# src/NAME, and a library exports only its own root (PUBLIC, so that the
# layers above see it too). The links point at the sources themselves: an
# edited header is seen at once, and there is no copy to fall out of date.
#
#   corvane_layer(NAME [DIR dir] [SOURCES file...] [LINKS target...])
#
# builds corvane_NAME from src/DIR/**.cpp (DIR defaults to NAME) or from the
# SOURCES given, with LINKS as its public dependencies.
set(CORVANE_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

function(corvane_layer name)
  cmake_parse_arguments(L "" "DIR" "SOURCES;LINKS;HEADERS" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR ${name})
  endif()
  set(root ${CORVANE_LAYER_ROOT}/${name})
  file(MAKE_DIRECTORY ${root})
  if(L_HEADERS)
    # Single headers of src/ itself (the entry's), linked one by one.
    foreach(h ${L_HEADERS})
      if(NOT IS_SYMLINK ${root}/${h})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${h} ${root}/${h} SYMBOLIC)
      endif()
    endforeach()
  elseif(NOT IS_SYMLINK ${root}/${L_DIR})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${L_DIR} ${root}/${L_DIR} SYMBOLIC)
  endif()
  if(NOT L_SOURCES)
    file(GLOB_RECURSE L_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${L_DIR}/*.cpp)
  endif()
  add_library(corvane_${name} STATIC ${L_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${root})
  target_link_libraries(corvane_${name} PUBLIC ${L_LINKS})
  target_compile_options(corvane_${name} PRIVATE ${CORVANE_WARNINGS_AS_ERRORS})

  # For corvane_layer_walls: the layer, the layers it links and one header.
  set_property(GLOBAL APPEND PROPERTY CORVANE_LAYERS ${name})
  set(below "")
  foreach(l ${L_LINKS})
    if(l MATCHES "^corvane_(.*)$")
      list(APPEND below ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY CORVANE_LAYER_LINKS_${name} ${below})
  if(L_HEADERS)
    list(GET L_HEADERS 0 header)
  else()
    file(GLOB headers RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${L_DIR}/*.hpp)
    list(SORT headers)
    list(GET headers 0 header)
  endif()
  set_property(GLOBAL PROPERTY CORVANE_LAYER_HEADER_${name} ${header})
endfunction()

# The proof of the walls: for every layer, one probe that includes a header
# of each layer it does not link (which must fail to compile, the header not
# found) and one that includes its own (which must compile). The probes are
# built only by the test layers.walls (scripts/layer-walls), never by `all`.
function(corvane_layer_walls)
  get_property(layers GLOBAL PROPERTY CORVANE_LAYERS)
  set(dir ${CMAKE_BINARY_DIR}/layers/probes)
  file(MAKE_DIRECTORY ${dir})
  set(expect "")
  set(targets "")
  foreach(low ${layers})
    corvane_layer_closure(${low} below)
    foreach(up ${layers})
      if(up STREQUAL low)
        set(want pass)
      elseif(up IN_LIST below)
        continue()  # allowed; the builds of the layers themselves show that
      else()
        set(want fail)
      endif()
      get_property(header GLOBAL PROPERTY CORVANE_LAYER_HEADER_${up})
      set(src ${dir}/${low}_${up}.cpp)
      file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${header}\"\n")
      add_library(wall_${low}_${up} OBJECT EXCLUDE_FROM_ALL ${src})
      target_link_libraries(wall_${low}_${up} PRIVATE corvane_${low})
      list(APPEND targets wall_${low}_${up})
      list(APPEND expect "wall_${low}_${up}:${want}:${header}")
    endforeach()
  endforeach()
  string(REPLACE ";" "\n" expect "${expect}")
  file(WRITE ${dir}/expected ${expect}\n)
  add_test(NAME layers.walls COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/layer-walls ${CMAKE_BINARY_DIR} ${dir}/expected)
  set_tests_properties(layers.walls PROPERTIES TIMEOUT 300 LABELS unit)
endfunction()

# The layers `name` links, directly or through others.
function(corvane_layer_closure name out)
  set(result "")
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo next)
    get_property(links GLOBAL PROPERTY CORVANE_LAYER_LINKS_${next})
    foreach(l ${links})
      if(NOT l IN_LIST result)
        list(APPEND result ${l})
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
