# Read by ctest after the discovered tests. The minute of refused attempts
# mostly waits: it starts first, so that the short tests run beside it rather
# than after it, and its label lets a quick run leave it out (ctest -LE long).
set_tests_properties(ResourceBounds.RefusedQueuesRetryWithoutGrowing PROPERTIES COST 1000 LABELS long)
