# Reads the commit hash of the source tree and writes it as a header.
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P CommitHash.cmake
#
# The hash must be 40 hexadecimal digits: a tree that is not a git checkout
# (or a git that cannot be run) stops with a message saying so. The header is
# rewritten only when the hash changed, so that a build after a commit
# rebuilds only what shows the hash.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE git_error ERROR_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0)
  message(FATAL_ERROR "cannot read the commit hash of ${SOURCE_DIR}: it must be a git checkout "
                      "with at least one commit (git rev-parse HEAD: ${git_result} ${git_error})")
endif()
if(NOT hash MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "the commit hash of ${SOURCE_DIR} is not hexadecimal: \"${hash}\"")
endif()
string(LENGTH "${hash}" length)
if(NOT length EQUAL 40)
  message(FATAL_ERROR "the commit hash of ${SOURCE_DIR} must be 40 hexadecimal digits: \"${hash}\"")
endif()
set(text "// Made by cmake/CommitHash.cmake at build time.\n#pragma once\n#define TRASKEL_COMMIT_HASH \"${hash}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
