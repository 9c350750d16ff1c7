# One static library per folder of src/, and the include roots that keep
# each layer to what it declares.
#
# A layer's headers are reached as "<folder>/File.h" through an include root
# of its own in the build tree that holds a single link, <folder> -> the
# source folder. A target sees its own root and those of the targets it
# links, nothing else: a layer that includes a header of a layer above it
# (or of one it did not declare) does not compile.
set(CORVID_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots CACHE INTERNAL "Include roots of the layers")

# corvid_layer(<folder> [USES layers...] [CONTRACTS targets...] [SYSTEM libs...])
# Target corvid_<folder>: the folder's .cpp files, its include root, the
# layers below it that it uses (their roots come with them), the contract
# headers or companion import libraries it needs, and the system libraries
# its own code calls.
function(corvid_layer folder)
  cmake_parse_arguments(L "" "" "USES;CONTRACTS;SYSTEM" ${ARGN})
  list(TRANSFORM L_USES PREPEND corvid_)
  set(root ${CORVID_INCLUDE_ROOTS}/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  add_library(corvid_${folder} STATIC ${sources})
  target_include_directories(corvid_${folder} PUBLIC ${root})
  target_link_libraries(corvid_${folder} PUBLIC ${L_USES} ${L_CONTRACTS} ${L_SYSTEM})
endfunction()

# corvid_contract(<name> <path>...)
# INTERFACE target corvid_contract_<name>: an include root holding links to
# the given public headers or header folders (paths relative to the source
# tree), so that a target sees only the contracts it declares.
function(corvid_contract name)
  set(root ${CORVID_INCLUDE_ROOTS}/contract-${name})
  file(MAKE_DIRECTORY ${root})
  foreach(path IN LISTS ARGN)
    get_filename_component(leaf ${path} NAME)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${root}/${leaf} SYMBOLIC)
  endforeach()
  add_library(corvid_contract_${name} INTERFACE)
  target_include_directories(corvid_contract_${name} INTERFACE ${root})
endfunction()
