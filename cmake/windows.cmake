# The Windows executable: one self-contained vnc-restart.exe with its
# manifest and version resource, importing only system DLLs.

# Windows 8 and later: before it, console handles were not real handles
# and could not go in a child's handle list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
target_compile_definitions(vnc_core PRIVATE _WIN32_WINNT=0x0602 WINVER=0x0602 UNICODE _UNICODE)

set(VNC_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/src/vnc-restart.manifest)
set(rc ${CMAKE_CURRENT_BINARY_DIR}/vnc-restart.rc)
configure_file(src/vnc-restart.rc.in ${rc} @ONLY)
target_sources(vnc-restart PRIVATE ${rc})

if(MSVC)
  # The linker merges a .manifest source into the one it embeds; its own
  # UAC entry would clash with ours.
  target_sources(vnc-restart PRIVATE src/vnc-restart.manifest)
  target_link_options(vnc-restart PRIVATE /MANIFESTUAC:NO)
else()
  set_property(SOURCE ${rc} APPEND PROPERTY COMPILE_DEFINITIONS VNC_EMBED_MANIFEST)
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${VNC_MANIFEST})
  # libstdc++, libgcc and winpthread go inside each .exe (the tests'
  # too, which run under Wine with no MinGW DLLs on its path).
  target_link_options(vnc-restart PRIVATE -static)
  add_link_options(-static)
  # The same bytes from any folder at any time: no build time in the PE
  # header, no build folder in the binary; and a release build carries
  # no debug sections (the static runtime brings its own).
  target_link_options(vnc-restart PRIVATE -Wl,--no-insert-timestamp $<$<CONFIG:Release>:-s>)
  foreach(target vnc_core vnc-restart)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
  endforeach()
endif()
