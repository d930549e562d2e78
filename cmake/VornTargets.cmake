# Helpers every module uses for its library, tests, fuzz targets and benchmarks.

# vorn_library(<name> [SHARED|INTERFACE] SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
# Public headers live in <module>/include, private ones beside the sources in <module>/src.
# Libraries are static unless a library with process-wide registrations must exist once in a
# process whose executable and loaded libraries both use it (the schema, the channel layer);
# vorn_link_choice below gives a self-contained program a static copy of such a library.
function(vorn_library name)
  cmake_parse_arguments(L "INTERFACE;SHARED" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${L_LIBS})
    return()
  endif()
  if(L_SHARED)
    add_library(${name} SHARED ${L_SOURCES})
  else()
    add_library(${name} STATIC ${L_SOURCES})
  endif()
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# vorn_link_choice(<name> SHARED <shared target> STATIC <static target>)
# <name> stands for a library built both ways: a program links the shared one, or the static
# one when it is self-contained (vorn_self_contained), whichever library of ours leads it there.
function(vorn_link_choice name)
  cmake_parse_arguments(C "" "SHARED;STATIC" "" ${ARGN})
  add_library(${name} INTERFACE)
  # In a link interface an unqualified TARGET_PROPERTY is the property of the program (or
  # shared library) being linked, not of the library that names it.
  target_link_libraries(${name} INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:VORN_SELF_CONTAINED>>,${C_STATIC},${C_SHARED}>)
endfunction()

# vorn_self_contained(<program>)
# A program that loads no library of ours and has no search path of its own (RUNPATH), so that
# what it loads comes only from the system's library directories, wherever it is installed.
# Meant for the set-uid provider: a search path is honoured for set-uid programs, and any
# directory it names outside root's could hold another library of the same name.
function(vorn_self_contained program)
  set_target_properties(${program} PROPERTIES VORN_SELF_CONTAINED ON SKIP_BUILD_RPATH ON INSTALL_RPATH "")
endfunction()

# vorn_test(<name> SOURCES ... LIBS ... LABELS <module> [e2e] [netns] [RUN_SERIAL] [ENVIRONMENT VAR=value ...])
# One GoogleTest executable; every test case runs as its own process under ctest.
function(vorn_test name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;INCLUDES;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "vorn_test(${name}): LABELS is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests ${T_INCLUDES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
  # The labels are a list, which gtest_discover_tests' PROPERTIES would flatten into
  # property names and values; they are set on the discovered tests afterwards instead.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# vorn_fuzzer(<name> SOURCES ... LIBS ... CORPUS <dir> LABELS <module>)
# The sources define LLVMFuzzerTestOneInput. With VORN_FUZZ the target is a libFuzzer
# binary; otherwise it is linked with a replay driver and ctest replays the seed corpus.
function(vorn_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  if(VORN_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS "${F_LABELS}" TIMEOUT 300)
  endif()
endfunction()

# vorn_benchmark(<name> SOURCES ... LIBS ...): built only with VORN_BENCH (release preset).
function(vorn_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VORN_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${VORN_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# vorn_module(<target> LABEL <module> [SHARED] [LIBS ...] [PRIVATE_LIBS ...] [TEST_LIBS ...])
# The usual shape of a module, found by convention so that several people can add files
# to one module without editing its CMakeLists.txt:
#   src/**/*.cpp, src/**/*.c     the library (public headers in include/)
#   tests/support/*.cpp          helpers linked into every test executable of the module
#   tests/*_test.cpp             one test executable, <target>_test
#   tests/<area>/*_test.cpp      one test executable per area, <target>_<area>_test; the areas
#                                "e2e" and "netns" add those labels (netns tests run serially)
#   fuzz/<name>.cpp              a fuzz target replaying fuzz/corpus/<name>
#   bench/<name>.cpp             a benchmark (release preset)
# A folder below src/ with a CMakeLists.txt of its own is a nested module: its own src/,
# include/, tests/, fuzz/, bench/ and tools/ folders belong to it, not to this module (files
# beside that CMakeLists.txt stay this module's).
function(vorn_module target)
  cmake_parse_arguments(M "SHARED" "LABEL" "LIBS;PRIVATE_LIBS;TEST_LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  set(kind "")
  if(M_SHARED)
    set(kind SHARED)
  endif()
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${dir}/src/*/CMakeLists.txt)
  foreach(n IN LISTS nested)
    get_filename_component(ndir ${n} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${ndir}/(src|include|tests|fuzz|bench|tools)/")
  endforeach()
  if(sources)
    vorn_library(${target} ${kind} SOURCES ${sources} LIBS ${M_LIBS} PRIVATE_LIBS ${M_PRIVATE_LIBS})
  else()
    vorn_library(${target} INTERFACE LIBS ${M_LIBS})
  endif()

  file(GLOB support CONFIGURE_DEPENDS ${dir}/tests/support/*.cpp)
  set(test_libs ${target} ${M_PRIVATE_LIBS} ${M_TEST_LIBS})

  file(GLOB top_tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(top_tests)
    vorn_test(${target}_test SOURCES ${top_tests} ${support} LIBS ${test_libs} LABELS ${M_LABEL})
  endif()

  file(GLOB areas LIST_DIRECTORIES true ${dir}/tests/*)
  foreach(area_dir IN LISTS areas)
    if(NOT IS_DIRECTORY ${area_dir})
      continue()
    endif()
    get_filename_component(area ${area_dir} NAME)
    file(GLOB area_tests CONFIGURE_DEPENDS ${area_dir}/*_test.cpp)
    if(NOT area_tests)
      continue()
    endif()
    set(labels ${M_LABEL})
    set(serial "")
    if(area STREQUAL "e2e")
      list(APPEND labels e2e)
    elseif(area STREQUAL "netns")
      list(APPEND labels e2e netns)
      set(serial RUN_SERIAL)
    endif()
    vorn_test(${target}_${area}_test SOURCES ${area_tests} ${support} LIBS ${test_libs}
              LABELS ${labels} ${serial})
  endforeach()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem ${f} NAME_WE)
    vorn_fuzzer(${target}_fuzz_${stem} SOURCES ${f} LIBS ${target} ${M_PRIVATE_LIBS}
                CORPUS ${dir}/fuzz/corpus/${stem} LABELS ${M_LABEL})
    target_include_directories(${target}_fuzz_${stem} PRIVATE ${dir}/src)
  endforeach()

  file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
  foreach(b IN LISTS benches)
    get_filename_component(stem ${b} NAME_WE)
    vorn_benchmark(${target}_bench_${stem} SOURCES ${b} LIBS ${target} ${M_PRIVATE_LIBS} ${M_TEST_LIBS})
  endforeach()
endfunction()
