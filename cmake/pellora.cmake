# pellora_add_test(NAME SOURCES a_test.cc ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable; every TEST becomes its own CTest test.
function(pellora_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 300)
  # Both builds run the tests under AddressSanitizer and its leak checker.
  if(PELLORA_SANITIZE OR PELLORA_FUZZ)
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# pellora_add_folders(a b ...): adds the listed module folders in order. The folders are listed rather than
# found at build time, so a build reconfigures only when a CMakeLists.txt changes; a folder that has a
# CMakeLists.txt but is missing from the list fails the configure instead of being left out unseen.
function(pellora_add_folders)
  set(listed ${ARGN})
  foreach(child ${listed})
    add_subdirectory(${child})
  endforeach()
  file(GLOB lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list ${lists})
    get_filename_component(child ${list} DIRECTORY)
    if(NOT child IN_LIST listed)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${child} is a module folder: list it in "
                          "${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# pellora_add_fuzzer(NAME SOURCES f.cc LIBS lib ... [SECONDS n] [MAX_LEN bytes] [OPTIONS -flag=value ...]): built
# only with PELLORA_FUZZ, as part of the target pellora_fuzzers; CTest runs it briefly (label "fuzz") on its
# seeds (seeds/NAME beside the CMakeLists.txt). Without MAX_LEN libFuzzer keeps inputs near the size of the
# largest seed; OPTIONS may add -len_control=0 where inputs must grow quickly. scripts/fuzz runs the same
# command lines for longer, from the build/fuzz/fuzzers/NAME.run file written here.
function(pellora_add_fuzzer name)
  if(NOT PELLORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;MAX_LEN" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  # An input that takes longer than -timeout seconds is a finding, as is one that needs more memory.
  set(options -max_total_time=${F_SECONDS} -rss_limit_mb=4096 -timeout=30)
  if(F_MAX_LEN)
    list(APPEND options -max_len=${F_MAX_LEN})
  endif()
  list(APPEND options ${F_OPTIONS})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(pellora_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  if(EXISTS ${seeds})
    add_test(NAME ${name} COMMAND ${name} ${options} ${corpus} ${seeds})
  else()
    add_test(NAME ${name} COMMAND ${name} ${options} ${corpus})
  endif()
  # What scripts/fuzz needs for a longer run of the same target: the program, its options, its corpus, its seeds.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name}.run
       CONTENT "$<TARGET_FILE:${name}>\n${options}\n${corpus}\n${seeds}\n")
  # Undefined behaviour ends the run with a report and a stack, like every other sanitizer's finding (the
  # code is built with -fno-sanitize-recover; halt_on_error keeps it so should a flag go missing).
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()

# pellora_module(NAME DEPS lib ... [TEST_DEPS lib ...] [APART a.cc ...] [NO_CORE])
# A module folder: every *.cc but the *_test.cc files (and the APART files, which another library of the
# folder takes) forms the static library NAME; the *_test.cc files form one GoogleTest executable NAME_test.
# New files are picked up at the next build.
function(pellora_module name)
  cmake_parse_arguments(M "NO_CORE" "" "DEPS;TEST_DEPS;TEST_LABELS;APART" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(apart ${M_APART})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${apart})
  endforeach()
  if(NOT sources)
    # A module that has no code yet: it still exists so that others may name it.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  else()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  endif()
  if(NOT M_NO_CORE)
    target_link_libraries(pellora_core INTERFACE ${name})
  endif()
  if(tests)
    pellora_add_test(${name}_test SOURCES ${tests} LIBS ${name} ${M_TEST_DEPS} LABELS ${M_TEST_LABELS})
  endif()
endfunction()

# pellora_load_speech_framework(target): the program opens the speech framework library (platform/speech) when
# it starts, finding it in the build tree relative to the program's own folder, so that a copy of the program
# elsewhere runs without it.
function(pellora_load_speech_framework target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/speech/load_at_start.cc)
  target_link_libraries(${target} PRIVATE pellora_speech_framework_client)
  get_target_property(program_folder ${target} BINARY_DIR)
  file(RELATIVE_PATH to_library ${program_folder} ${PROJECT_BINARY_DIR}/platform/speech)
  target_compile_definitions(${target} PRIVATE "PELLORA_SPEECH_FRAMEWORK_FOLDER=\"${to_library}\"")
  add_dependencies(${target} pellora_speech_framework)
endfunction()

# pellora_keep_code_directory_slots(target): the program carries both workers' code-directory-hash slots
# (core/code_directory_slots). Nothing refers to either slot, so the linker is told to keep them.
function(pellora_keep_code_directory_slots target)
  target_link_libraries(${target} PRIVATE pellora_code_directory_slots)
  target_link_options(${target} PRIVATE "LINKER:--undefined=EMBEDDED_GRAPH_WORKER_CDHASH"
                      "LINKER:--undefined=EMBEDDED_APPLE_SPEECH_WORKER_CDHASH")
endfunction()

# Where Debian's pocketsphinx-testdata puts its recordings, which the recognition tests transcribe.
set(PELLORA_SPEECH_TEST_DATA_DIR "/usr/share/pocketsphinx/test/data")

# Code signing. Each build tree makes a development trust anchor of its own (platform/codesign); a release build
# names its anchor's public key and the signing key instead. The private key never leaves the build tree.
set(PELLORA_DEV_ANCHOR_DIR "${CMAKE_BINARY_DIR}/dev-anchor")
set(PELLORA_DEV_ANCHOR_PRIVATE_KEY "${PELLORA_DEV_ANCHOR_DIR}/anchor-private.pem")
set(PELLORA_DEV_ANCHOR_PUBLIC_KEY "${PELLORA_DEV_ANCHOR_DIR}/anchor-public.pem")
set(PELLORA_TRUSTED_ANCHOR_PUBLIC_KEY "${PELLORA_DEV_ANCHOR_PUBLIC_KEY}" CACHE FILEPATH
  "PEM Ed25519 public key of the code-signing anchor that the programs trust")
set(PELLORA_SIGNING_ANCHOR_PRIVATE_KEY "${PELLORA_DEV_ANCHOR_PRIVATE_KEY}" CACHE FILEPATH
  "PEM Ed25519 private key that pellora_sign_executable signs with")
set(DESKTOP_APP_SIGNING_IDENTIFIER "com.granswicke.vantel" CACHE STRING
  "Code-signing identifier of the desktop application (its development variant adds .dev)")
set(SIGNING_TEAM_IDENTIFIER "K9TQWX2RZL" CACHE STRING "Code-signing team identifier")
if(NOT SIGNING_TEAM_IDENTIFIER MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "SIGNING_TEAM_IDENTIFIER must be 10 upper-case letters and digits")
endif()
if(NOT DESKTOP_APP_SIGNING_IDENTIFIER MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
  message(FATAL_ERROR "DESKTOP_APP_SIGNING_IDENTIFIER must be letters, digits, dots and hyphens")
endif()
# The signing settings as compile definitions: for the requirement texts built from them, and their tests.
set(PELLORA_SIGNING_DEFINITIONS
  "DESKTOP_APP_SIGNING_IDENTIFIER=\"${DESKTOP_APP_SIGNING_IDENTIFIER}\""
  "SIGNING_TEAM_IDENTIFIER=\"${SIGNING_TEAM_IDENTIFIER}\"")

# pellora_sign_executable(target IDENTIFIER id [TEAM team]): signs the program after every link with
# PELLORA_SIGNING_ANCHOR_PRIVATE_KEY; TEAM defaults to SIGNING_TEAM_IDENTIFIER.
function(pellora_sign_executable target)
  cmake_parse_arguments(S "" "IDENTIFIER;TEAM" "" ${ARGN})
  if(NOT S_IDENTIFIER)
    message(FATAL_ERROR "pellora_sign_executable(${target}) needs an IDENTIFIER")
  endif()
  if(NOT DEFINED S_TEAM)
    set(S_TEAM "${SIGNING_TEAM_IDENTIFIER}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND pellora-codesign sign --identifier "${S_IDENTIFIER}" --team "${S_TEAM}"
            --key "${PELLORA_SIGNING_ANCHOR_PRIVATE_KEY}" $<TARGET_FILE:${target}>
    VERBATIM)
  add_dependencies(${target} pellora-codesign pellora_dev_anchor)
endfunction()
