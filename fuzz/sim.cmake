# libFuzzer target for the simulator's answering path (request frame to
# what it sends). Included from fuzz/CMakeLists.txt; needs clang. The
# simulator's sources are built into it with the fuzzer's coverage and the
# sanitizers; the server (sockets, threads) is not part of it.
add_executable(fuzz_sim_request
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_sim_request.cpp
  ${PROJECT_SOURCE_DIR}/sim/RegisterModel.cpp
  ${PROJECT_SOURCE_DIR}/sim/FaultInjection.cpp
)
target_include_directories(fuzz_sim_request PRIVATE ${PROJECT_SOURCE_DIR}/sim)
target_compile_options(fuzz_sim_request PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_sim_request PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_sim_request PRIVATE talvex_regmap PkgConfig::MODBUS)
# The committed seeds: valid and broken request frames, a fault selector first.
set(TALVEX_FUZZ_SIM_REQUEST_CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sim_request)
