# The executable and its desktop module.
#
# The terminal client must not pay for the window libraries (GTK, GDK,
# WebKitGTK, JavaScriptCoreGTK, libsoup: about 47 MB of mapped pages), yet
# there is one file to install. So the window half of the program, the shell
# and the files of src/app that call those libraries, is linked as a module
# (quorvane_desktop) whose bytes the executable carries; main() loads it from
# memory only when no terminal command took the arguments
# (src/main/desktop_loader.h).
#
# The module links none of the program's own libraries: the executable holds
# every other module whole and exports its symbols, so the module binds to
# the executable's one copy of each (one store pool, one logger, one runtime)
# and to its allocator. The test programs keep linking the shell statically.

# The files of src/app that call GTK, GDK, WebKitGTK, libsoup or libdbus.
set(QUORVANE_WINDOW_SOURCES appearance automation desktop_app framework_commands scheme tray
    tray_icons window)
list(JOIN QUORVANE_WINDOW_SOURCES "|" _window_names)
set(_window_objects "/src/app/(${_window_names})\\.cpp\\.o$")

# Their objects go into a shared module as well as into the test libraries.
set_target_properties(quorvane_app quorvane_shell PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(quorvane_desktop MODULE
            $<FILTER:$<TARGET_OBJECTS:quorvane_app>,INCLUDE,${_window_objects}>
            $<TARGET_OBJECTS:quorvane_shell>)
target_link_libraries(quorvane_desktop PRIVATE PkgConfig::GTK3 PkgConfig::WEBKITGTK
                                               PkgConfig::DBUS1 PkgConfig::GLIB2 fmt::fmt dl)
set_target_properties(quorvane_desktop PROPERTIES PREFIX "" OUTPUT_NAME quorvane-desktop)

# The carried copy without debug sections (the symbol table stays for
# backtraces).
set(QUORVANE_DESKTOP_EMBEDDED ${CMAKE_BINARY_DIR}/quorvane-desktop.embedded)
add_custom_command(
  OUTPUT ${QUORVANE_DESKTOP_EMBEDDED}
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:quorvane_desktop>
          ${QUORVANE_DESKTOP_EMBEDDED}
  DEPENDS quorvane_desktop
  COMMENT "Stripping the desktop module for embedding"
  VERBATIM)
add_custom_target(quorvane_desktop_embedded DEPENDS ${QUORVANE_DESKTOP_EMBEDDED})

# The rest of src/app, for the executable.
add_library(quorvane_app_terminal STATIC
            $<FILTER:$<TARGET_OBJECTS:quorvane_app>,EXCLUDE,${_window_objects}>)

# Loading a module from memory, apart so that its tests can drive it.
add_library(quorvane_main STATIC src/main/desktop_loader.cpp)
target_include_directories(quorvane_main PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvane_main PUBLIC quorvane_base dl)

enable_language(ASM)
set(_module_bytes ${PROJECT_SOURCE_DIR}/src/main/desktop_module.S)
# The assembler reads the module through .incbin, which no dependency scan
# sees.
set_source_files_properties(${_module_bytes} PROPERTIES
  OBJECT_DEPENDS ${QUORVANE_DESKTOP_EMBEDDED}
  COMPILE_DEFINITIONS "QUORVANE_DESKTOP_MODULE=\"${QUORVANE_DESKTOP_EMBEDDED}\"")

add_executable(quorvane src/main/main.cpp ${_module_bytes})
add_dependencies(quorvane quorvane_desktop_embedded)
# Every module below the window half whole, not only what main() reaches: the
# desktop module binds to the rest at load time. quorvane_lib then only
# brings the system libraries, and --as-needed drops those nothing in the
# executable calls (GTK, WebKitGTK and the rest of the window libraries).
set(_whole "")
foreach(m IN LISTS QUORVANE_MODULES ITEMS quorvane_app_terminal quorvane_web_assets)
  get_target_property(_type ${m} TYPE)
  if(m STREQUAL "quorvane_app" OR m STREQUAL "quorvane_shell" OR NOT _type STREQUAL "STATIC_LIBRARY")
    continue()
  endif()
  list(APPEND _whole $<TARGET_FILE:${m}>)
  add_dependencies(quorvane ${m})
endforeach()
target_link_libraries(quorvane PRIVATE quorvane_main -Wl,--whole-archive ${_whole}
                                       -Wl,--no-whole-archive quorvane_lib quorvane_mimalloc)
target_link_options(quorvane PRIVATE LINKER:--as-needed)
set_target_properties(quorvane PROPERTIES ENABLE_EXPORTS ON)
