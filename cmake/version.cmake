# Writes the build version ("v" + build date + "." + 8 hex digits of the git revision) to OUTPUT,
# touching the file only when the text changed so that nothing is rebuilt needlessly.
string(TIMESTAMP build_date "%Y.%m.%d")
set(revision "00000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE git_head RESULT_VARIABLE git_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_status EQUAL 0 AND git_head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING ${git_head} 0 8 revision)
  endif()
endif()
set(text "// Generated at build time.\n#include \"cmd/telvora/version.h\"\n\nnamespace telvora {\nconst char* const kBuildVersion = \"v${build_date}.${revision}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
