# The package's library dependencies, at build time: dpkg-shlibdeps over the
# programs and libraries the package installs, those of the client's view
# (ksview, the one program that needs WebKit) as Recommends, all others as
# Depends (a library both need stays in Depends alone). Writes a CMake file
# that sets KS_SHLIBS_DEPENDS and KS_SHLIBS_RECOMMENDS, which the package's
# CPack configuration reads (KsDebianPackage.cmake).
#   cmake -DFILES=<list file> -DWORK=<folder> -DOUT=<file> -P KsShlibs.cmake
# The list file holds one "depends <file>" or "recommends <file>" a line.
file(STRINGS ${FILES} entries)
set(arguments)
set(recommended)
foreach(entry IN LISTS entries)
  if(entry MATCHES "^depends (.+)$")
    list(APPEND arguments "-e${CMAKE_MATCH_1}")
  elseif(entry MATCHES "^recommends (.+)$")
    list(APPEND recommended "-e${CMAKE_MATCH_1}")
  endif()
endforeach()
# dpkg-shlibdeps reads a control file of the source it runs for.
file(MAKE_DIRECTORY ${WORK}/debian)
file(WRITE ${WORK}/debian/control "Source: kinshield\n\nPackage: kinshield\nArchitecture: any\n")
execute_process(COMMAND dpkg-shlibdeps -O ${arguments} -dRecommends ${recommended}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed:\n${errors}")
endif()
set(depends)
set(recommends)
if(output MATCHES "shlibs:Depends=([^\n]*)")
  set(depends "${CMAKE_MATCH_1}")
endif()
if(output MATCHES "shlibs:Recommends=([^\n]*)")
  set(recommends "${CMAKE_MATCH_1}")
endif()
file(WRITE ${OUT} "set(KS_SHLIBS_DEPENDS \"${depends}\")\nset(KS_SHLIBS_RECOMMENDS \"${recommends}\")\n")
