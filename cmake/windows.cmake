# The Windows executable: one self-contained vnc-restart.exe with its
# manifest and version resource, importing only system DLLs.

# Windows 8 and later: before it, console handles were not real handles
# and could not go in a child's handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
target_compile_definitions(vnc_core PRIVATE _WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE)

# The project's one version goes into the manifest and the version
# resource; the licence's holder and line into the resource's CompanyName
# and LegalCopyright.
set(VNC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/vnc-restart.manifest)
configure_file(src/vnc-restart.manifest.in ${VNC_MANIFEST} @ONLY)
file(STRINGS LICENSE VNC_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9]+ " "" VNC_COMPANY "${VNC_COPYRIGHT}")
if(NOT VNC_COPYRIGHT OR VNC_COMPANY STREQUAL VNC_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER'")
endif()
# The MSI's publisher too (scripts/release reads it from the cache).
set(VNC_COMPANY "${VNC_COMPANY}" CACHE INTERNAL "The licence's holder")
# Where the source is published, when it is: the SBOM's vcs reference and
# the MSI's help link. Unset, neither is made up.
set(VNC_SOURCE_URL "" CACHE STRING "Where the source is published (an https URL), for the SBOM and the MSI")
set(rc ${CMAKE_CURRENT_BINARY_DIR}/vnc-restart.rc)
configure_file(src/vnc-restart.rc.in ${rc} @ONLY)
target_sources(vnc-restart PRIVATE ${rc})

if(MSVC)
  # The linker merges a .manifest source into the one it embeds; its own
  # UAC entry would clash with ours.
  target_sources(vnc-restart PRIVATE ${VNC_MANIFEST})
  # Windows 8 (6.2) as the least subsystem version: Windows 7 then refuses
  # to load the program at all, instead of running it into a handle-list
  # error at its first command.
  target_link_options(vnc-restart PRIVATE /MANIFESTUAC:NO /SUBSYSTEM:CONSOLE,6.02)
else()
  set_property(SOURCE ${rc} APPEND PROPERTY COMPILE_DEFINITIONS VNC_EMBED_MANIFEST)
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${VNC_MANIFEST})
  # libstdc++, libgcc and winpthread go inside each .exe (the tests'
  # too, which run under Wine with no MinGW DLLs on its path). Windows 8
  # (6.2) as the least subsystem and OS version, as for MSVC above.
  target_link_options(vnc-restart PRIVATE -static
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,2
    -Wl,--major-os-version,6 -Wl,--minor-os-version,2)
  add_link_options(-static)
  # The same bytes from any folder at any time: no build time in the PE
  # header, no build folder in the binary; and a release build carries
  # no debug sections (the static runtime brings its own).
  target_link_options(vnc-restart PRIVATE -Wl,--no-insert-timestamp $<$<CONFIG:Release>:-s>)
  # The linker's account of every object and archive member it put into
  # the exe: the release's third-party notices and SBOM are derived from
  # it (packaging/link.py).
  target_link_options(vnc-restart PRIVATE -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/vnc-restart.map)
  foreach(target vnc_core vnc-restart)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
  endforeach()
endif()
