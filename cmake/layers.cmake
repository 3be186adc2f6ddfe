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
endfunction()
