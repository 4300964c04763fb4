# Run by cpack on its staging folder before the package is made: the man pages compressed and the Debian
# changelog and copyright added, as Debian's policy asks of a package (a plain install keeps the pages as they are).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[15]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB prefixes LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share")
foreach(share IN LISTS prefixes)
  set(doc "${share}/doc/tarnel")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${CPACK_TARNEL_DEBIAN_DIR}/copyright" "${doc}/copyright")
  file(COPY_FILE "${CPACK_TARNEL_DEBIAN_DIR}/changelog" "${doc}/changelog")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
