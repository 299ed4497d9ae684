# A part of the build that needs libraries which may be missing (the INDI
# driver, the Alpaca server): where they are, it is built; where not, it is
# skipped with a status line, unless the environment sets
# QIRDOME_REQUIRE_<name>=1 (as the test script does), where their absence
# stops the configuration. The caller returns after it.
#
#   qirdome_part_missing(<name> "<what was not found>" "<status line>")
function(qirdome_part_missing name missing status)
  if("$ENV{QIRDOME_REQUIRE_${name}}" STREQUAL "1")
    message(FATAL_ERROR "QIRDOME_REQUIRE_${name}=1 but ${missing}; run scripts/setup-deps.sh")
  endif()
  message(STATUS "${status}")
endfunction()
