# x11/background_duties.cpp replaces the library's background thread through its internal
# headers, and lets the frame wait share the library's X connection (through libX11-xcb, and
# Xlib's request buffer). That code was written for Allegro 4.4.3's Unix port: how it picks its
# background manager, what it registers there, and the lock its X code takes. On any other
# version the program leaves the library its own thread, and the frame wait its own connection.
#
# PALCYCLE_LIBRARY_INTERNALS: AUTO (take over where the installed library is 4.4.3), ON (insist),
# OFF (never). Sets PALCYCLE_USE_INTERNALS.
set(PALCYCLE_LIBRARY_INTERNALS AUTO CACHE STRING
    "Run the library's background duties in the frame wait: AUTO, ON or OFF")
set_property(CACHE PALCYCLE_LIBRARY_INTERNALS PROPERTY STRINGS AUTO ON OFF)

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_REQUIRED_LIBRARIES PkgConfig::ALLEGRO PkgConfig::XCB)
# Links too: the symbols must be in the installed library, not only in its headers.
check_cxx_source_compiles([[
#include <allegro.h>
#include <xalleg.h>
#include <X11/Xlib-xcb.h>
extern "C" void *_XGetRequest(Display *dpy, unsigned char type, unsigned long len);
#if ALLEGRO_VERSION != 4 || ALLEGRO_SUB_VERSION != 4 || ALLEGRO_WIP_VERSION != 3
#error "not the library version the background-duty code was written for"
#endif
#if !defined(ALLEGRO_WITH_XWINDOWS) || !defined(ALLEGRO_MULTITHREADED)
#error "not the threaded X11 build of the library"
#endif
int main() {
    const bg_manager manager = _bg_man_pthreads;
    _unix_lock_mutex(_xwin.mutex);
    _xwin.lock_count = _xwin.lock_count + 1;
    _xwin_handle_input();
    _XGetRequest(_xwin.display, 0, 4);
    _unix_unlock_mutex(_xwin.mutex);
    return manager.multi_threaded + (XGetXCBConnection(_xwin.display) != nullptr);
}
]] PALCYCLE_ALLEGRO_INTERNALS_KNOWN)
cmake_pop_check_state()

if(PALCYCLE_LIBRARY_INTERNALS STREQUAL "OFF")
  set(PALCYCLE_USE_INTERNALS OFF)
  message(STATUS "palcycle: the library keeps its own background thread (PALCYCLE_LIBRARY_INTERNALS=OFF)")
elseif(PALCYCLE_ALLEGRO_INTERNALS_KNOWN)
  set(PALCYCLE_USE_INTERNALS ON)
  message(STATUS "palcycle: Allegro ${ALLEGRO_VERSION}: its background duties run in the frame wait")
elseif(PALCYCLE_LIBRARY_INTERNALS STREQUAL "ON")
  message(FATAL_ERROR "palcycle: the installed Allegro (${ALLEGRO_VERSION}) lacks the internals "
                      "that the background-duty code was written for (4.4.3, with X11 and threads)")
else()
  set(PALCYCLE_USE_INTERNALS OFF)
  message(WARNING "palcycle: the installed Allegro (${ALLEGRO_VERSION}) lacks the internals that "
                  "the background-duty code was written for (4.4.3, with X11 and threads); the "
                  "library keeps its own background thread, which wakes about a thousand times "
                  "a second, and the frame wait its own X connection")
endif()
