# Read by ctest when it runs the tests, not by the build: the limit of each
# test grows with NUV_TEST_TIME_FACTOR of the environment ctest runs in, as
# every wait inside the tests does (tests/support/TestUtils.h, TimeFactor).
# A machine slower or busier than the one the limits were made on sets it
# instead of the limits changing.

# The factor in thousandths: 1000 when the variable is unset or empty.
function(nuv_time_factor_thousandths out)
  set(factor "$ENV{NUV_TEST_TIME_FACTOR}")
  if(factor STREQUAL "")
    set(${out} 1000 PARENT_SCOPE)
    return()
  endif()
  # The form the tests read too: digits, then a point and decimals.
  if(NOT factor MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    message(FATAL_ERROR "NUV_TEST_TIME_FACTOR must be a number of at least 1, not '${factor}'")
  endif()
  set(whole "${CMAKE_MATCH_1}")
  string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 thousandths)
  string(REGEX REPLACE "^0+([0-9])" "\\1" whole "${whole}")
  string(REGEX REPLACE "^0+([0-9])" "\\1" thousandths "${thousandths}")
  math(EXPR value "${whole} * 1000 + ${thousandths}")
  if(value LESS 1000)
    message(FATAL_ERROR "NUV_TEST_TIME_FACTOR must be a number of at least 1, not '${factor}'")
  endif()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# `seconds` times the factor, rounded up.
function(nuv_scaled_limit seconds out)
  nuv_time_factor_thousandths(factor)
  math(EXPR scaled "(${seconds} * ${factor} + 999) / 1000")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# The limit of a program that runs all its tests in one ctest test: `each`
# seconds for every test the sources define (TEST, TEST_F and TEST_P at the
# start of a line; a table counts once), at least `least`, times the factor.
# Counted here, so that a test added to the sources is counted without the
# build being configured again.
function(nuv_program_limit each least sources out)
  set(count 0)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" tests REGEX "^TEST(_F|_P)?\\(")
    list(LENGTH tests found)
    math(EXPR count "${count} + ${found}")
  endforeach()
  math(EXPR seconds "${count} * ${each}")
  if(seconds LESS least)
    set(seconds ${least})
  endif()
  nuv_scaled_limit(${seconds} scaled)
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()
