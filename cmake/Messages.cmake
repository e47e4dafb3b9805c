# The driver's message table: the catalogue driver/Resources/KorvuMessages.mc
# (the event-log messages, compiled with the customer flag as a standard
# message compiler would) and the string table of the instrumentation manifest
# driver/Resources/KorvuEvents.man are compiled at build time into
#   generated/KorvuMessages.h       the catalogue's message ids by symbolic name
#   generated/KorvuMessageTable.h   the declaration of the table
#   generated/KorvuMessageTable.c   the table {id, name, length, text}, ordered by id
# and the table is linked into korvu_driver. A malformed catalogue fails the build.
#
# The manifest is the one source of the driver's ETW provider; it is compiled into
#   generated/KorvuEvents.h         provider GUID, event descriptors and values,
#                                   templates, the manifest strings' message ids
#   generated/KorvuEvents.c         their definitions (linked into korvu_driver)
#   generated/KorvuEventsManifest.c the manifest text for the host's trace
#                                   consumer (linked into korvu_host)
# A manifest that refers to a string, template, task ... it does not define fails
# the build.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

get_filename_component(KORVU_MESSAGES_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(KORVU_MESSAGE_CATALOGUE ${KORVU_MESSAGES_ROOT}/driver/Resources/KorvuMessages.mc)
set(KORVU_MESSAGE_GENERATOR ${KORVU_MESSAGES_ROOT}/tools/messages/generate_message_table.py)
set(KORVU_EVENT_MANIFEST ${KORVU_MESSAGES_ROOT}/driver/Resources/KorvuEvents.man)
set(KORVU_MANIFEST_GENERATOR ${KORVU_MESSAGES_ROOT}/tools/messages/generate_event_manifest.py)
set(KORVU_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

set(KORVU_MESSAGE_OUTPUTS
  ${KORVU_GENERATED_DIR}/KorvuMessages.h
  ${KORVU_GENERATED_DIR}/KorvuMessageTable.h
  ${KORVU_GENERATED_DIR}/KorvuMessageTable.c)

add_custom_command(
  OUTPUT ${KORVU_MESSAGE_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVU_GENERATED_DIR}
  COMMAND ${Python3_EXECUTABLE} ${KORVU_MESSAGE_GENERATOR} ${KORVU_MESSAGE_CATALOGUE} --customer
          --manifest ${KORVU_EVENT_MANIFEST}
          --header ${KORVU_GENERATED_DIR}/KorvuMessages.h
          --table-header ${KORVU_GENERATED_DIR}/KorvuMessageTable.h
          --table-source ${KORVU_GENERATED_DIR}/KorvuMessageTable.c
  DEPENDS ${KORVU_MESSAGE_CATALOGUE} ${KORVU_MESSAGE_GENERATOR} ${KORVU_EVENT_MANIFEST} ${KORVU_MANIFEST_GENERATOR}
  COMMENT "Compiling the message catalogue KorvuMessages.mc with the strings of KorvuEvents.man"
  VERBATIM)

set(KORVU_EVENT_OUTPUTS
  ${KORVU_GENERATED_DIR}/KorvuEvents.h
  ${KORVU_GENERATED_DIR}/KorvuEvents.c)
set(KORVU_EVENT_MANIFEST_TEXT ${KORVU_GENERATED_DIR}/KorvuEventsManifest.c)
add_custom_command(
  OUTPUT ${KORVU_EVENT_OUTPUTS} ${KORVU_EVENT_MANIFEST_TEXT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVU_GENERATED_DIR}
  COMMAND ${Python3_EXECUTABLE} ${KORVU_MANIFEST_GENERATOR} ${KORVU_EVENT_MANIFEST}
          --header ${KORVU_GENERATED_DIR}/KorvuEvents.h
          --source ${KORVU_GENERATED_DIR}/KorvuEvents.c
          --manifest-source ${KORVU_EVENT_MANIFEST_TEXT}
  DEPENDS ${KORVU_EVENT_MANIFEST} ${KORVU_MANIFEST_GENERATOR}
  COMMENT "Compiling the instrumentation manifest KorvuEvents.man"
  VERBATIM)

# Everything that includes the generated headers links korvu_driver; the target
# below also lets other targets wait for the generation explicitly.
add_custom_target(korvu_messages DEPENDS ${KORVU_MESSAGE_OUTPUTS} ${KORVU_EVENT_OUTPUTS} ${KORVU_EVENT_MANIFEST_TEXT})
target_sources(korvu_driver PRIVATE ${KORVU_MESSAGE_OUTPUTS} ${KORVU_EVENT_OUTPUTS})
add_dependencies(korvu_driver korvu_messages)
target_sources(korvu_host PRIVATE ${KORVU_EVENT_MANIFEST_TEXT})
add_dependencies(korvu_host korvu_messages)

# The generator test runs the generator itself on small catalogues.
set(KORVU_MESSAGE_GENERATOR_TEST ${KORVU_MESSAGES_ROOT}/tests/unit/Resources/MessageGeneratorTest.cpp)
if(TARGET korvu_unit_tests AND EXISTS ${KORVU_MESSAGE_GENERATOR_TEST})
  set_property(SOURCE ${KORVU_MESSAGE_GENERATOR_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
    "KORVU_PYTHON_EXECUTABLE=\"${Python3_EXECUTABLE}\""
    "KORVU_MESSAGE_GENERATOR=\"${KORVU_MESSAGE_GENERATOR}\"")
  add_dependencies(korvu_unit_tests korvu_messages)
endif()

set(KORVU_MANIFEST_GENERATOR_TEST ${KORVU_MESSAGES_ROOT}/tests/unit/Resources/EventManifestGeneratorTest.cpp)
if(TARGET korvu_unit_tests AND EXISTS ${KORVU_MANIFEST_GENERATOR_TEST})
  set_property(SOURCE ${KORVU_MANIFEST_GENERATOR_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
    "KORVU_PYTHON_EXECUTABLE=\"${Python3_EXECUTABLE}\""
    "KORVU_MESSAGE_GENERATOR=\"${KORVU_MESSAGE_GENERATOR}\""
    "KORVU_MANIFEST_GENERATOR=\"${KORVU_MANIFEST_GENERATOR}\"")
endif()

# The manifest's own test reads the manifest file; the message-compiler test
# compiles the catalogue with an independent message compiler (installed by
# scripts/deps.sh).
set(KORVU_MANIFEST_TEST ${KORVU_MESSAGES_ROOT}/tests/unit/Resources/EventManifestTest.cpp)
if(TARGET korvu_unit_tests AND EXISTS ${KORVU_MANIFEST_TEST})
  set_property(SOURCE ${KORVU_MANIFEST_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
    "KORVU_EVENT_MANIFEST=\"${KORVU_EVENT_MANIFEST}\"")
endif()
find_program(KORVU_WINDMC NAMES x86_64-w64-mingw32-windmc windmc)
set(KORVU_MESSAGE_COMPILER_TEST ${KORVU_MESSAGES_ROOT}/tests/unit/Resources/MessageCompilerTest.cpp)
if(TARGET korvu_unit_tests AND EXISTS ${KORVU_MESSAGE_COMPILER_TEST})
  set_property(SOURCE ${KORVU_MESSAGE_COMPILER_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
    "KORVU_WINDMC=\"${KORVU_WINDMC}\""
    "KORVU_MESSAGE_CATALOGUE=\"${KORVU_MESSAGE_CATALOGUE}\"")
endif()

# The driver's string resources: the STRINGTABLE of driver/Resources/KorvuCounters.rc
# (names and help texts of the performance-counter sets) is compiled at build
# time into
#   generated/KorvuCounterStrings.h   the script's ids and the declaration of the table
#   generated/KorvuCounterStrings.c   the table {id, length, text, wide length, wide text}, ordered by id
# and linked into korvu_driver. A malformed script fails the build.
set(KORVU_COUNTER_STRINGS ${KORVU_MESSAGES_ROOT}/driver/Resources/KorvuCounters.rc)
set(KORVU_STRING_GENERATOR ${KORVU_MESSAGES_ROOT}/tools/messages/generate_string_table.py)
set(KORVU_STRING_OUTPUTS
  ${KORVU_GENERATED_DIR}/KorvuCounterStrings.h
  ${KORVU_GENERATED_DIR}/KorvuCounterStrings.c)

add_custom_command(
  OUTPUT ${KORVU_STRING_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVU_GENERATED_DIR}
  COMMAND ${Python3_EXECUTABLE} ${KORVU_STRING_GENERATOR} ${KORVU_COUNTER_STRINGS}
          --name KorvuCounterStrings
          --header ${KORVU_GENERATED_DIR}/KorvuCounterStrings.h
          --source ${KORVU_GENERATED_DIR}/KorvuCounterStrings.c
  DEPENDS ${KORVU_COUNTER_STRINGS} ${KORVU_STRING_GENERATOR} ${KORVU_MESSAGE_GENERATOR}
  COMMENT "Compiling the string resources KorvuCounters.rc"
  VERBATIM)

add_custom_target(korvu_strings DEPENDS ${KORVU_STRING_OUTPUTS})
target_sources(korvu_driver PRIVATE ${KORVU_STRING_OUTPUTS})
add_dependencies(korvu_driver korvu_strings)

set(KORVU_STRING_GENERATOR_TEST ${KORVU_MESSAGES_ROOT}/tests/unit/Resources/StringTableGeneratorTest.cpp)
if(TARGET korvu_unit_tests AND EXISTS ${KORVU_STRING_GENERATOR_TEST})
  set_property(SOURCE ${KORVU_STRING_GENERATOR_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
    "KORVU_PYTHON_EXECUTABLE=\"${Python3_EXECUTABLE}\""
    "KORVU_STRING_GENERATOR=\"${KORVU_STRING_GENERATOR}\"")
  add_dependencies(korvu_unit_tests korvu_strings)
endif()
