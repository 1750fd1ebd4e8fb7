# Project-wide compile settings and helpers for tests and fuzz targets.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(CARDHUB_SANITIZE STREQUAL "thread")
  set(CARDHUB_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(CARDHUB_SANITIZE)
  set(CARDHUB_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
endif()
if(CARDHUB_SANITIZE)
  add_compile_options(${CARDHUB_SANITIZER_FLAGS})
  add_link_options(${CARDHUB_SANITIZER_FLAGS})
endif()

# Coverage instrumentation everywhere, so the fuzz targets see the libraries they drive;
# the libFuzzer runtime itself is linked only into the fuzz targets.
if(CARDHUB_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Every directory below the given one that holds a CMakeLists.txt (and has no such ancestor
# below it) is added, so parallel work on tests, fuzz targets, simulators and benchmarks never
# needs to touch a shared list.
function(cardhub_add_subdirectories base)
  file(GLOB_RECURSE lists RELATIVE ${base} CONFIGURE_DEPENDS ${base}/*/CMakeLists.txt)
  list(SORT lists)
  set(added "")
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    set(nested FALSE)
    foreach(a ${added})
      string(FIND "${d}/" "${a}/" pos)
      if(pos EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      list(APPEND added ${d})
      add_subdirectory(${base}/${d})
    endif()
  endforeach()
endfunction()

# cardhub_add_library(name): a static library of every .cpp and .h in the current folder, so a
# new file joins the build by being there. moc must also see a header that was added later, but
# automoc only re-runs when a file it already knows changes: so the target carries a generated
# header that lists the folder's files and is rewritten whenever that list changes.
function(cardhub_add_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(SORT sources)
  list(TRANSFORM sources PREPEND "// " OUTPUT_VARIABLE listed)
  string(REPLACE ";" "\n" listed "${listed}")
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${name}_files.h)
  file(CONFIGURE OUTPUT ${listing} CONTENT "// Files of the target ${name}.\n${listed}\n")
  add_library(${name} STATIC ${sources} ${listing})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# cardhub_add_test(NAME name SOURCES ... LIBS ... [ENVIRONMENT ...] [RESOURCE_LOCK ...]
#                  [WRAPPER cmd...] [TIMEOUT s] [ARGS ...])
function(cardhub_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;RESOURCE_LOCK;WRAPPER;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt5::Test ${T_LIBS})
  # A test that binds the service's fixed ports runs in a network namespace of its own where
  # this machine lets it make one; such tests then run side by side instead of one at a time.
  set(own_network "")
  if(CARDHUB_OWN_NETWORK AND ("cardhub_service_ports" IN_LIST T_RESOURCE_LOCK OR "cloud_cache_port" IN_LIST T_RESOURCE_LOCK))
    list(REMOVE_ITEM T_RESOURCE_LOCK cardhub_service_ports cloud_cache_port)
    set(own_network $<TARGET_FILE:own-network>)
    add_dependencies(${T_NAME} own-network)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${own_network} ${T_WRAPPER} $<TARGET_FILE:${T_NAME}> ${T_ARGS})
  set(env QT_QPA_PLATFORM=offscreen
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_odr_violation=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      ${T_ENVIRONMENT})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# cardhub_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer target; its binary is listed
# in fuzz-targets.txt so that the test script can run each one for a fixed time.
function(cardhub_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY CARDHUB_FUZZERS
    "${F_NAME}|$<TARGET_FILE:${F_NAME}>|${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# cardhub_library_beside(program library file): the program binds `library` at run time by its
# file name, looking first in its own directory (see os/module.h). In the build tree that is
# where the build keeps a copy of it, renewed whenever the library is rebuilt, so that a program
# run from the build tree finds what the installed one finds in the package's library directory.
function(cardhub_library_beside program library file)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/${file})
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${library}> ${copy}
    DEPENDS ${library}
    COMMENT "Copying ${file} beside ${program}")
  add_custom_target(${program}-${library}-beside DEPENDS ${copy})
  add_dependencies(${program} ${program}-${library}-beside)
endfunction()
