# Fuzz harnesses: every tests/fuzz/<name>_fuzz.cc is one libFuzzer program, linked against
# every module library under src/. A new harness file needs no change here; its seed corpus
# goes to tests/fuzz/corpus/<name>_fuzz/. Built by scripts/fuzz.sh (clang, AGENT_FUZZ=ON), which
# instruments the whole project with the fuzzer's coverage, ASan and UBSan.
get_property(agent_all_libraries GLOBAL PROPERTY AGENT_LIBRARIES)
set(agent_module_libraries "")
foreach(lib ${agent_all_libraries})
  get_target_property(dir ${lib} SOURCE_DIR)
  string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/src/" at)
  if(at EQUAL 0)
    list(APPEND agent_module_libraries ${lib})
  endif()
endforeach()

file(GLOB fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cc)
set(AGENT_FUZZ_TARGETS "")
foreach(src ${fuzz_sources})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${AGENT_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Module libraries reference each other; a group resolves them in any order.
  target_link_libraries(${name} PRIVATE "-Wl,--start-group" ${agent_module_libraries} "-Wl,--end-group")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(APPEND AGENT_FUZZ_TARGETS ${name})
endforeach()
add_custom_target(fuzz_harnesses DEPENDS ${AGENT_FUZZ_TARGETS})
