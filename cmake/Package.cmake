# The driver's built-in pipeline package: the description
# tools/package/BuiltinPackage.toml is turned at build time into
#   generated/qel_builtin_pkg.bin   the package image
#   generated/qel_builtin_pkg.h     the declaration of the image
#   generated/qel_builtin_pkg.c     the image as a C array, linked into korvu_driver
#   generated/qel_builtin_pkg.txt   a listing of its segments, buffers and sections
# and the image is checked by the package validator (korvu-validate-package)
# before the driver is built: a description the generator cannot follow, or an
# image the validator refuses, fails the build.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

get_filename_component(KORVU_PACKAGE_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(KORVU_PACKAGE_DESCRIPTION ${KORVU_PACKAGE_ROOT}/tools/package/BuiltinPackage.toml)
set(KORVU_PACKAGE_GENERATOR ${KORVU_PACKAGE_ROOT}/tools/package/generate_package.py)
set(KORVU_PACKAGE_DIR ${CMAKE_BINARY_DIR}/generated)
set(KORVU_PACKAGE_BIN ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.bin)
set(KORVU_PACKAGE_OUTPUTS
  ${KORVU_PACKAGE_BIN}
  ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.h
  ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.c
  ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.txt)

# --- the validator: a library for tests and fuzzing, and a command
add_library(korvu_package_validator STATIC ${KORVU_PACKAGE_ROOT}/tools/package/PackageValidator.cpp)
target_include_directories(korvu_package_validator PUBLIC ${KORVU_PACKAGE_ROOT})
add_executable(korvu-validate-package ${KORVU_PACKAGE_ROOT}/tools/package/validate_package.cpp)
target_link_libraries(korvu-validate-package PRIVATE korvu_package_validator)

# --- the image
add_custom_command(
  OUTPUT ${KORVU_PACKAGE_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVU_PACKAGE_DIR}
  COMMAND ${Python3_EXECUTABLE} ${KORVU_PACKAGE_GENERATOR} ${KORVU_PACKAGE_DESCRIPTION}
          --binary ${KORVU_PACKAGE_BIN}
          --header ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.h
          --source ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.c
          --listing ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.txt
  DEPENDS ${KORVU_PACKAGE_DESCRIPTION} ${KORVU_PACKAGE_GENERATOR}
  COMMENT "Generating the built-in pipeline package"
  VERBATIM)

set(KORVU_PACKAGE_STAMP ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.validated)
add_custom_command(
  OUTPUT ${KORVU_PACKAGE_STAMP}
  COMMAND korvu-validate-package ${KORVU_PACKAGE_BIN}
  COMMAND ${CMAKE_COMMAND} -E touch ${KORVU_PACKAGE_STAMP}
  DEPENDS ${KORVU_PACKAGE_BIN} korvu-validate-package
  COMMENT "Validating the built-in pipeline package"
  VERBATIM)

add_custom_target(korvu_package DEPENDS ${KORVU_PACKAGE_OUTPUTS} ${KORVU_PACKAGE_STAMP})
target_sources(korvu_driver PRIVATE ${KORVU_PACKAGE_DIR}/qel_builtin_pkg.c)
add_dependencies(korvu_driver korvu_package)

# --- tests and fuzzing use the validator; the tool tests run the generator
set(KORVU_PACKAGE_TOOL_TEST ${KORVU_PACKAGE_ROOT}/tests/unit/tools/PackageToolsTest.cpp)
if(TARGET korvu_unit_tests)
  target_link_libraries(korvu_unit_tests PRIVATE korvu_package_validator)
  add_dependencies(korvu_unit_tests korvu_package)
  if(EXISTS ${KORVU_PACKAGE_TOOL_TEST})
    set_property(SOURCE ${KORVU_PACKAGE_TOOL_TEST} APPEND PROPERTY COMPILE_DEFINITIONS
      "KORVU_PYTHON_EXECUTABLE=\"${Python3_EXECUTABLE}\""
      "KORVU_PACKAGE_GENERATOR=\"${KORVU_PACKAGE_GENERATOR}\""
      "KORVU_PACKAGE_DESCRIPTION=\"${KORVU_PACKAGE_DESCRIPTION}\""
      "KORVU_PACKAGE_VALIDATOR=\"$<TARGET_FILE:korvu-validate-package>\"")
    add_dependencies(korvu_unit_tests korvu-validate-package)
  endif()
endif()
if(TARGET fuzz_package_load)
  target_link_libraries(fuzz_package_load PRIVATE korvu_package_validator)
endif()
