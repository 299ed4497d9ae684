# The manual pages of the four programs, written once in scdoc's format
# (docs/man/<program>.1.scd) and turned into gzipped man pages
# (<build>/man/<program>.1.gz, compressed with gzip -n9 as Debian wants
# them; a page scdoc refuses fails the build), installed into
# share/man/man1 with the program's component. A
# page is made only where its program is built and scdoc (Debian package
# scdoc) is found; without scdoc there are no man pages.
#
# The pages: program name, install component, the program's target.
set(QIRDOME_MANPAGES
  "domehost|tools|domehost"
  "qirsim|tools|qirsim_main"
  "indi_qir_dome|indi|indi_qir_dome"
  "qirdome-alpaca|alpaca|qirdome-alpaca")

find_program(QIRDOME_SCDOC scdoc)
if(NOT QIRDOME_SCDOC)
  message(STATUS "scdoc not found: no manual pages")
  return()
endif()

# The date in the pages' footer is that of the newest changelog entry, so
# that a build of the same sources makes the same pages.
set(qirdome_man_env "")
find_program(QIRDOME_DPKG_PARSECHANGELOG dpkg-parsechangelog)
if(QIRDOME_DPKG_PARSECHANGELOG)
  execute_process(COMMAND ${QIRDOME_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/debian/changelog -STimestamp
                  OUTPUT_VARIABLE qirdome_man_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE qirdome_man_rc ERROR_QUIET)
  if(qirdome_man_rc EQUAL 0 AND qirdome_man_epoch MATCHES "^[0-9]+$")
    set(qirdome_man_env SOURCE_DATE_EPOCH=${qirdome_man_epoch})
  endif()
endif()

set(qirdome_man_pages "")
foreach(row IN LISTS QIRDOME_MANPAGES)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 program)
  list(GET fields 1 component)
  list(GET fields 2 target)
  if(NOT TARGET ${target})
    continue()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env ${qirdome_man_env}
            sh -c "\"$0\" <\"$1\" >\"$2.roff\" && gzip -n9 <\"$2.roff\" >\"$2.tmp\" && rm -f \"$2.roff\" && mv \"$2.tmp\" \"$2\""
            ${QIRDOME_SCDOC} ${source} ${page}
    DEPENDS ${source}
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  list(APPEND qirdome_man_pages ${page})
  # OPTIONAL, as the programs' own rules: an install of a build that made
  # only the plug-in installs no page.
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component} OPTIONAL)
endforeach()
if(qirdome_man_pages)
  add_custom_target(manpages ALL DEPENDS ${qirdome_man_pages})
endif()
