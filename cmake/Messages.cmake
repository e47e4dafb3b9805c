# The driver's message table: the catalogue driver/Resources/KorvuMessages.mc is
# compiled at build time into
#   generated/KorvuMessages.h       the message ids by symbolic name
#   generated/KorvuMessageTable.h   the declaration of the table
#   generated/KorvuMessageTable.c   the table {id, name, length, text}, ordered by id
# and the table is linked into korvu_driver. A malformed catalogue fails the build.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

get_filename_component(KORVU_MESSAGES_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(KORVU_MESSAGE_CATALOGUE ${KORVU_MESSAGES_ROOT}/driver/Resources/KorvuMessages.mc)
set(KORVU_MESSAGE_GENERATOR ${KORVU_MESSAGES_ROOT}/tools/messages/generate_message_table.py)
set(KORVU_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

set(KORVU_MESSAGE_OUTPUTS
  ${KORVU_GENERATED_DIR}/KorvuMessages.h
  ${KORVU_GENERATED_DIR}/KorvuMessageTable.h
  ${KORVU_GENERATED_DIR}/KorvuMessageTable.c)

add_custom_command(
  OUTPUT ${KORVU_MESSAGE_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVU_GENERATED_DIR}
  COMMAND ${Python3_EXECUTABLE} ${KORVU_MESSAGE_GENERATOR} ${KORVU_MESSAGE_CATALOGUE}
          --header ${KORVU_GENERATED_DIR}/KorvuMessages.h
          --table-header ${KORVU_GENERATED_DIR}/KorvuMessageTable.h
          --table-source ${KORVU_GENERATED_DIR}/KorvuMessageTable.c
  DEPENDS ${KORVU_MESSAGE_CATALOGUE} ${KORVU_MESSAGE_GENERATOR}
  COMMENT "Compiling the message catalogue KorvuMessages.mc"
  VERBATIM)

# Everything that includes the generated headers links korvu_driver; the target
# below also lets other targets wait for the generation explicitly.
add_custom_target(korvu_messages DEPENDS ${KORVU_MESSAGE_OUTPUTS})
target_sources(korvu_driver PRIVATE ${KORVU_MESSAGE_OUTPUTS})
add_dependencies(korvu_driver korvu_messages)

# The generator test runs the generator itself on small catalogues.
set(KORVU_MESSAGE_GENERATOR_TEST ${KORVU_MESSAGES_ROOT}/tests/unit/Resources/MessageGeneratorTest.cpp)
if(TARGET korvu_unit_tests AND EXISTS ${KORVU_MESSAGE_GENERATOR_TEST})
  set_property(SOURCE ${KORVU_MESSAGE_GENERATOR_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
    "KORVU_PYTHON_EXECUTABLE=\"${Python3_EXECUTABLE}\""
    "KORVU_MESSAGE_GENERATOR=\"${KORVU_MESSAGE_GENERATOR}\"")
  add_dependencies(korvu_unit_tests korvu_messages)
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
