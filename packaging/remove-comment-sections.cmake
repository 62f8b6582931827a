# Run by CPack on the package's tree before it packs it (CPACK_PRE_BUILD_SCRIPTS). CPack's
# strip leaves the compilers' .comment and the .note section in the programs; dh_strip
# removes them, and so does this.
find_program(STRIP_PROGRAM strip REQUIRED)
# One tree per component, each package's, under the temporary folder.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*"
                   "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${STRIP_PROGRAM}" --remove-section=.comment --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT programs)
  message(FATAL_ERROR "no programs under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
