# What the adapters' build files share (desktop/, vips/, ...) beside the
# folders of cmake/prefix_folders.cmake: how a system program loads a module
# built with the sanitizers, and the fuzz harnesses of an adapter's own
# steps.

# System programs (gdk-pixbuf-query-loaders, gdk-pixbuf-thumbnailer, vips)
# load a module built with the sanitizers only with their runtimes
# preloaded: HALO_SANITIZER_PRELOAD, and HALO_RUN_SYSTEM_TOOL to put before
# such a program's command.
set(HALO_SANITIZER_PRELOAD)
if(HALO_SANITIZE)
  foreach(runtime asan ubsan tsan)
    if((runtime STREQUAL "asan" AND HALO_SANITIZE MATCHES "address") OR
       (runtime STREQUAL "ubsan" AND HALO_SANITIZE MATCHES "undefined") OR
       (runtime STREQUAL "tsan" AND HALO_SANITIZE MATCHES "thread"))
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${runtime}.so
        OUTPUT_VARIABLE halo_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND HALO_SANITIZER_PRELOAD "${halo_runtime}")
    endif()
  endforeach()
  list(JOIN HALO_SANITIZER_PRELOAD ":" HALO_SANITIZER_PRELOAD)
endif()
set(HALO_RUN_SYSTEM_TOOL)
if(HALO_SANITIZER_PRELOAD)
  # The tool's own leaks are not this project's.
  set(HALO_RUN_SYSTEM_TOOL ${CMAKE_COMMAND} -E env LD_PRELOAD=${HALO_SANITIZER_PRELOAD} ASAN_OPTIONS=detect_leaks=0)
endif()

# halo_adapter_harness(NAME LABEL label SOURCES ... [LIBRARIES ...]
#                      [DEFINITIONS ...] [INCLUDES ...])
# A fuzz harness of an adapter's own steps, with the filter linked in
# (drhalo_linked). In a build with the tests it replays its seeds
# (fuzz/corpus/NAME/) under ctest, labelled LABEL; with HALO_BUILD_FUZZ it
# is linked to libFuzzer, or to LIB_FUZZING_ENGINE.
function(halo_adapter_harness harness)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "SOURCES;LIBRARIES;DEFINITIONS;INCLUDES")
  set(kinds)
  if(HALO_BUILD_TESTS)
    list(APPEND kinds replay)
  endif()
  if(HALO_BUILD_FUZZ)
    list(APPEND kinds fuzz)
  endif()
  foreach(kind IN LISTS kinds)
    if(kind STREQUAL "replay")
      set(target fuzz_${harness}_replay)
      add_executable(${target} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
      add_test(NAME fuzz_${harness}_seeds COMMAND ${target} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${harness})
      set_tests_properties(fuzz_${harness}_seeds PROPERTIES TIMEOUT 300 LABELS ${arg_LABEL})
    else()
      set(target fuzz_${harness})
      add_executable(${target} ${arg_SOURCES})
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      if(DEFINED ENV{LIB_FUZZING_ENGINE})
        target_link_options(${target} PRIVATE $ENV{LIB_FUZZING_ENGINE})
      else()
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
      endif()
    endif()
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
    target_include_directories(${target} PRIVATE ${arg_INCLUDES} ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(${target} PRIVATE drhalo_linked ${arg_LIBRARIES})
  endforeach()
endfunction()
