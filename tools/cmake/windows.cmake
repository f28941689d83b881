# What the Windows build (the windows preset, tools/cmake/mingw-w64.cmake)
# needs beyond the cross compiler.

# Boost and nlohmann-json are headers alone here: they come from Debian's
# Linux packages through a folder that holds just those two, so that the rest
# of /usr/include never reaches the cross compiler.
set(kc_headers ${CMAKE_BINARY_DIR}/linux-headers)
file(MAKE_DIRECTORY ${kc_headers})
foreach(lib boost nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: tools/install-deps windows installs it")
  endif()
  file(CREATE_LINK /usr/include/${lib} ${kc_headers}/${lib} SYMBOLIC)
endforeach()
file(STRINGS /usr/include/boost/version.hpp kc_boost_version REGEX "define BOOST_LIB_VERSION ")
if(NOT kc_boost_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 expected in /usr/include/boost, found ${kc_boost_version}")
endif()
add_library(kc_boost_headers INTERFACE)
target_include_directories(kc_boost_headers SYSTEM INTERFACE ${kc_headers})
add_library(Boost::headers ALIAS kc_boost_headers)
add_library(nlohmann_json::nlohmann_json ALIAS kc_boost_headers)

# Windows 10 and later; the Windows headers without their rarely used parts
# and without min and max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Coroutine-heavy sources outgrow the 32768 sections of a plain COFF object.
add_compile_options(-Wa,-mbig-obj)
# One .exe that needs nothing but the system's own DLLs: zlib (Debian's
# libz-mingw-w64-dev) linked in too, not its DLL.
add_link_options(-static)
set(ZLIB_USE_STATIC_LIBS ON)

# The manifest (UTF-8 code page, Windows 10), built into every program.
set(KC_WINDOWS_RESOURCES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/korvo-cast.rc)
# The system libraries that platform/windows calls.
set(KC_WINDOWS_LIBRARIES ws2_32 mswsock iphlpapi bcrypt secur32 crypt32)

# GoogleTest from Debian's source package, built with the cross compiler.
if(KC_TESTS)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: tools/install-deps windows installs it")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
