# Read by ctest after the integration tests are discovered: the bring-up fault
# sweeps (every suite named *SweepTest) carry the label "sweep", so that CI
# runs them once and its other lanes leave them out with -LE sweep.
foreach(test IN LISTS korvu_integration_tests_TESTS)
  if(test MATCHES "SweepTest\\.")
    set_tests_properties("${test}" PROPERTIES LABELS sweep)
  endif()
endforeach()

# The korvu-sim runs of every scenario take minutes in the sanitizer build.
foreach(test IN LISTS korvu_integration_tests_TESTS)
  if(test MATCHES "^KorvuSim\\.(SameSeedPrintsTheSameTranscript|AllRunsEveryListedScenario|TopologyOptionsShapeTheMachine)$")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 900)
  endif()
endforeach()
