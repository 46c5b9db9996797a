# Upper modules and their system libraries.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

# The program's own allocator: linked into the executable only, so tests keep
# the C library allocator that the sanitizers understand. Sanitizer builds turn
# it off, since it would replace the allocator AddressSanitizer intercepts.
option(QUORVANE_MIMALLOC "Link the program with mimalloc" ON)
add_library(quorvane_mimalloc INTERFACE)
if(QUORVANE_MIMALLOC)
  find_package(mimalloc REQUIRED)
  target_link_libraries(quorvane_mimalloc INTERFACE mimalloc)
  target_compile_definitions(quorvane_mimalloc INTERFACE QUORVANE_MIMALLOC=1)
else()
  target_compile_definitions(quorvane_mimalloc INTERFACE QUORVANE_MIMALLOC=0)
endif()

quorvane_module(db DEPS base telemetry runtime PkgConfig::SQLITE3)
quorvane_module(safety DEPS base telemetry runtime platform db)
quorvane_module(sidecar DEPS base telemetry runtime platform db CURL::libcurl PkgConfig::LIBSECRET
                OpenSSL::Crypto)
quorvane_module(watchdog DEPS base telemetry runtime platform db sidecar)
quorvane_module(sync_engine DEPS base telemetry runtime platform db sidecar safety
                OpenSSL::Crypto ZLIB::ZLIB)

# The front end compiled in: the quorvane_web_assets library.
include(cmake/EmbedAssets.cmake)
# The window layer over the embedded front end: GTK 3, WebKitGTK 4.1 and
# libdbus; the tray library is loaded at run time (dl).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET dbus-1)
quorvane_module(app DEPS base telemetry runtime platform quorvane_web_assets PkgConfig::GTK3
                PkgConfig::WEBKITGTK PkgConfig::DBUS1 dl)
quorvane_module(watcher DEPS base telemetry runtime platform db sync_engine app)

# The front end's commands: bodies over the engine, the safety features, the
# sidecar and the store, reaching the window only through app::AppHandle.
# GLib for its Unicode text functions only (no GTK here).
pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)
quorvane_module(commands DEPS base telemetry runtime platform db sidecar sync_engine safety app watcher
                OpenSSL::Crypto OpenSSL::SSL CURL::libcurl PkgConfig::GLIB2)
# The terminal client: the store, the engine and the account and sync-pair
# bodies, without the window.
quorvane_module(cli DEPS base telemetry runtime platform db sidecar safety sync_engine commands)
# Origin of the update service (scheme and host, no trailing slash); given
# only to the file that holds the update client's defaults.
set(QUORVANE_UPDATE_BASE_URL "https://updates.quorvane.com" CACHE STRING
    "Origin of the update service: scheme and host, no trailing slash")
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/commands/update_options.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUORVANE_UPDATE_BASE_URL=\"${QUORVANE_UPDATE_BASE_URL}\"")
