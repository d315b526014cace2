# Run by cpack once it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS): takes out the maintainer
# scripts cpack writes into every package with a library, which do nothing but call ldconfig. The packages'
# ldconfig trigger has dpkg run it instead, as Debian asks; and without scripts the packages also install
# into a root other than / (dpkg --root), where a script's ldconfig would update the running system's cache.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed OFF)
  foreach(script postinst postrm)
    if(NOT EXISTS ${tree}/DEBIAN/${script})
      continue()
    endif()
    # Only the script cpack writes: any other holds more than an ldconfig call and must stay.
    file(STRINGS ${tree}/DEBIAN/${script} lines REGEX "[^ \t]")
    list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|fi)$")
    list(TRANSFORM lines STRIP)
    if(NOT lines STREQUAL "ldconfig")
      message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig: ${lines}")
    endif()
    file(REMOVE ${tree}/DEBIAN/${script})
    set(changed ON)
  endforeach()
  if(changed)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${deb} OUTPUT_QUIET
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
