# Shared compile settings and the helpers every folder uses.

add_library(tarnwick_warnings INTERFACE)
target_compile_options(tarnwick_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# Clang checks the mutex annotations of base/thread_annotations.h.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tarnwick_warnings INTERFACE -Wthread-safety)
endif()
if(TARNWICK_WERROR)
  target_compile_options(tarnwick_warnings INTERFACE -Werror)
endif()

if(TARNWICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWICK_SANITIZE must be empty, address or thread")
endif()

# UndefinedBehaviorSanitizer's vptr check reads the object's type through a
# pipe it opens on the spot; with every descriptor in use (the descriptor
# exhaustion tests) the pipe fails and each check reports an invalid vptr
# that is not there. Those tests matter more than the vptr check.
if(TARNWICK_SANITIZE STREQUAL "address")
  add_compile_options(-fno-sanitize=vptr)
endif()

# Clang with Debian's libstdc++ 12: libstdc++ offers std::expected only to a
# compiler that announces C++20 concepts (202002L); clang 16 implements them
# (conditionally trivial special members included) but still announces
# 201907L, hence the override. Clang 14 lacks those members and cannot build
# std::expected at all. Asio 1.22 looks for coroutines in clang only through
# libc++'s <experimental/coroutine>; with libstdc++ it must be told.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang before 16 cannot build std::expected; use CC=clang-16 CXX=clang++-16")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# Fuzz mode: every library is instrumented for libFuzzer's coverage and built
# with AddressSanitizer and UndefinedBehaviorSanitizer; the targets in fuzz/
# link the fuzzer's own main.
if(TARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNWICK_FUZZ needs clang 16 or newer (CC=clang-16 CXX=clang++-16)")
  endif()
  if(NOT TARNWICK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TARNWICK_FUZZ brings its own sanitizers; leave TARNWICK_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnwick_library(name SOURCES ... DEPS ...): one library per folder.
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE tarnwick_warnings ${ARG_DEPS})
endfunction()

# tarnwick_test(name SOURCES ... DEPS ... LABELS ... TIMEOUT n): one GoogleTest executable,
# linked with the test-support library of tests/support (tarnwick_test_support).
# Labels: "unit" (default), "peer" (real OpenSSH or openssl tools), "window" (Xvfb desktop).
function(tarnwick_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE tarnwick_warnings tarnwick_test_support ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if("window" IN_LIST ARG_LABELS)
    # Window tests run inside a private desktop: Xvfb, openbox and a private D-Bus.
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-desktop.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tarnwick_folder(name DEPS ... PUBLIC_DEPS ... EXCLUDE ...): the library of a
# folder from every .cc file in it but those named in EXCLUDE, and one test
# executable per *_test.cc file. A test named *_peer_test.cc gets the label
# "peer" (it drives real OpenSSH or openssl tools); *_window_test.cc gets
# "window" and runs inside the private desktop of tests/support/with-desktop.sh
# (Xvfb, openbox, a private D-Bus).
function(tarnwick_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    # A folder whose code has not arrived yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  tarnwick_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PUBLIC_DEPS ${ARG_PUBLIC_DEPS})
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(label unit)
    if(test_name MATCHES "_peer_test$")
      set(label peer)
    elseif(test_name MATCHES "_window_test$")
      set(label window)
    endif()
    tarnwick_test(${test_name} SOURCES ${test_source} DEPS ${name} ${ARG_TEST_DEPS} LABELS ${label})
  endforeach()
endfunction()

# tarnwick_web_extension_beside(target): the folder of the web-process
# extension (src/shell/web_process) as "web-extensions" beside the
# executable `target`, where the shell looks for it in a build tree.
function(tarnwick_web_extension_beside target)
  if(NOT TARGET tarnwick_web_process)
    return()
  endif()
  add_dependencies(${target} tarnwick_web_process)
  get_target_property(folder ${target} BINARY_DIR)
  file(CREATE_LINK ${TARNWICK_WEB_EXTENSION_DIR} ${folder}/web-extensions SYMBOLIC)
endfunction()
