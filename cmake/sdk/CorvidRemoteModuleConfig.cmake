# find_package(CorvidRemoteModule CONFIG) for the unzipped SDK. Imported
# targets, each with the SDK's include folder:
#   CorvidRemoteModule::Module            CorvidRemoteModule.dll
#   CorvidRemoteModule::RelayIpc          rly_ipc32.dll
#   CorvidRemoteModule::ExceptionHandler  ExceptionHandler32.dll
# Microsoft's compiler (and clang-cl) links the .lib import libraries, GCC
# and clang for MinGW the .dll.a ones. The DLLs come with the suite.
cmake_minimum_required(VERSION 3.13)
get_filename_component(_corvid_sdk "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(MSVC OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC")
  set(_corvid_suffix .lib)
else()
  set(_corvid_suffix .dll.a)
endif()

foreach(_corvid_pair Module:CorvidRemoteModule RelayIpc:rly_ipc32 ExceptionHandler:ExceptionHandler32)
  string(REPLACE ":" ";" _corvid_pair "${_corvid_pair}")
  list(GET _corvid_pair 0 _corvid_target)
  list(GET _corvid_pair 1 _corvid_dll)
  if(NOT TARGET CorvidRemoteModule::${_corvid_target})
    add_library(CorvidRemoteModule::${_corvid_target} SHARED IMPORTED)
    set_target_properties(CorvidRemoteModule::${_corvid_target} PROPERTIES
      IMPORTED_IMPLIB "${_corvid_sdk}/lib/${_corvid_dll}${_corvid_suffix}"
      INTERFACE_INCLUDE_DIRECTORIES "${_corvid_sdk}/include")
  endif()
endforeach()
unset(_corvid_pair)
unset(_corvid_target)
unset(_corvid_dll)
unset(_corvid_suffix)
unset(_corvid_sdk)
