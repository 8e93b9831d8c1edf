# Writes a C++ source that carries every entry of FOLDER (files with their
# bytes, sub-folders by name) as tessal::store::embedded::kMigrationEntries.
#   cmake -DFOLDER=<dir> -DOUTPUT=<file.cpp> -P embed_folder.cmake
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT entries)
set(delim "tessal_embed")
set(body "")
foreach(name ${entries})
  if(IS_DIRECTORY ${FOLDER}/${name})
    string(APPEND body "    {\"${name}\", true, {}},\n")
  else()
    file(READ ${FOLDER}/${name} text)
    string(FIND "${text}" ")${delim}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${name} contains the raw-string delimiter ${delim}")
    endif()
    string(APPEND body "    {\"${name}\", false, R\"${delim}(${text})${delim}\"},\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from the migrations folder by embed_folder.cmake; do not edit.
#include \"agent/internal/store/embedded_migrations.h\"

namespace tessal::store::embedded {

const std::vector<EmbeddedEntry>& migrationEntries() {
  static const std::vector<EmbeddedEntry> entries = {
${body}  };
  return entries;
}

}  // namespace tessal::store::embedded
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
