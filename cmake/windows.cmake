# The libraries of the Windows build. Boost and fmt are the host's headers
# (linked into the prefix by tools/windows-deps); Boost.JSON and Boost.URL are
# compiled from their single-file sources, fmt is used header-only. RE2,
# GoogleTest and OpenSSL are static builds in the prefix.
if(NOT MOSSDROP_WIN_PREFIX OR NOT EXISTS ${MOSSDROP_WIN_PREFIX}/include/boost)
  message(FATAL_ERROR "MOSSDROP_WIN_PREFIX must name the prefix that tools/windows-deps prints")
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Beast's objects hold more sections than the default object format allows.
add_compile_options(-Wa,-mbig-obj)
# Static C and C++ runtimes and winpthread: the executable stands alone.
add_link_options(-static -static-libgcc -static-libstdc++)

find_package(Threads REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
set(RE2_TARGET re2::re2)
set(OPENSSL_ROOT_DIR ${MOSSDROP_WIN_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

add_library(mossdrop_boost_headers INTERFACE)
target_include_directories(mossdrop_boost_headers SYSTEM INTERFACE ${MOSSDROP_WIN_PREFIX}/include)
target_link_libraries(mossdrop_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS mossdrop_boost_headers)

add_library(mossdrop_boost_libs STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_sources.cpp)
target_link_libraries(mossdrop_boost_libs PUBLIC mossdrop_boost_headers)
add_library(Boost::json ALIAS mossdrop_boost_libs)
add_library(Boost::url ALIAS mossdrop_boost_libs)

add_library(mossdrop_fmt INTERFACE)
target_link_libraries(mossdrop_fmt INTERFACE mossdrop_boost_headers)
target_compile_definitions(mossdrop_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS mossdrop_fmt)
