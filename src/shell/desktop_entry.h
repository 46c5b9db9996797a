#pragma once
// The one entry point of the desktop module. The executable carries the
// window half of the program as a module of its own and looks this function
// up by name only when a window is asked for, so the terminal client never
// loads GTK or WebKitGTK.

namespace quorvane::shell {

inline constexpr const char* kDesktopEntrySymbol = "quorvane_desktop_main";
// The type of quorvane_desktop_main, for the executable's lookup.
using DesktopEntry = int (*)(int argc, char** argv) noexcept;

}  // namespace quorvane::shell

// Runs the desktop application with the program's arguments; returns the
// process exit status.
extern "C" int quorvane_desktop_main(int argc, char** argv) noexcept;
